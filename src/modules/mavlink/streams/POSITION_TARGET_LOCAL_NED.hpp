// POSITION_TARGET_LOCAL_NED: the local position controller's setpoint; the type mask
// marks the values it does not set.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <math.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/vehicle_local_position_setpoint.h>

// Turns each new local position setpoint into one message with position, velocity, acceleration
// and yaw targets. A call to send() takes the newest record from the subscription, copies its
// eleven values through a table and sets the ignore bit of those that are not finite. Without a
// new record nothing goes out, so an unchanged setpoint is not repeated.
class MavlinkStreamPositionTargetLocalNed : public MavlinkStreamOf<MavlinkStreamPositionTargetLocalNed>
{
public:
	static constexpr const char *NAME = "POSITION_TARGET_LOCAL_NED";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_POSITION_TARGET_LOCAL_NED;
	unsigned get_size() override
	{
		// A size of 0 while nobody has advertised the topic means the stream claims no bandwidth
		// for a message it cannot send.
		return _setpoint_sub.advertised() ? MAVLINK_MSG_ID_POSITION_TARGET_LOCAL_NED_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamPositionTargetLocalNed>;
	explicit MavlinkStreamPositionTargetLocalNed(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		vehicle_local_position_setpoint_s sp;

		if (!_setpoint_sub.update(&sp)) {
			return false;
		}

		// The zeroed start matters: type_mask is only ever OR-ed into below.
		mavlink_position_target_local_ned_t msg{};
		msg.time_boot_ms = (uint32_t)(sp.timestamp / 1000);
		msg.coordinate_frame = MAV_FRAME_LOCAL_NED;
		// Each row ties a value to its field and its ignore bit, so a new value needs all three in
		// the same row.
		const struct {
			float value;
			float *field;
			uint16_t ignore_bit;
		} values[] = {
			{sp.x, &msg.x, POSITION_TARGET_TYPEMASK_X_IGNORE},
			{sp.y, &msg.y, POSITION_TARGET_TYPEMASK_Y_IGNORE},
			{sp.z, &msg.z, POSITION_TARGET_TYPEMASK_Z_IGNORE},
			{sp.vx, &msg.vx, POSITION_TARGET_TYPEMASK_VX_IGNORE},
			{sp.vy, &msg.vy, POSITION_TARGET_TYPEMASK_VY_IGNORE},
			{sp.vz, &msg.vz, POSITION_TARGET_TYPEMASK_VZ_IGNORE},
			{sp.acceleration[0], &msg.afx, POSITION_TARGET_TYPEMASK_AX_IGNORE},
			{sp.acceleration[1], &msg.afy, POSITION_TARGET_TYPEMASK_AY_IGNORE},
			{sp.acceleration[2], &msg.afz, POSITION_TARGET_TYPEMASK_AZ_IGNORE},
			{sp.yaw, &msg.yaw, POSITION_TARGET_TYPEMASK_YAW_IGNORE},
			{sp.yawspeed, &msg.yaw_rate, POSITION_TARGET_TYPEMASK_YAW_RATE_IGNORE},
		};

		// A value that is not finite is still copied, and its bit tells the receiver to disregard
		// it. With x and y NaN and the rest finite, the mask is 1 | 2 = 3.
		for (const auto &v : values) {
			*v.field = v.value;
			msg.type_mask |= isfinite(v.value) ? 0 : v.ignore_bit;
		}

		mavlink_msg_position_target_local_ned_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _setpoint_sub{ORB_ID(vehicle_local_position_setpoint)};
};

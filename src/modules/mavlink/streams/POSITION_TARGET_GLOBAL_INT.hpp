// POSITION_TARGET_GLOBAL_INT: the current global position setpoint while position
// control runs, with the local velocity and acceleration setpoints.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <drivers/drv_hrt.h>
#include <math.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/position_setpoint_triplet.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_local_position_setpoint.h>

// Reports a state rather than events: send() uses copy() on its topics, so the same setpoint is
// repeated on each call while position control is enabled. The control mode and a valid current
// setpoint decide whether a message goes out; the local setpoint only adds to it.
class MavlinkStreamPositionTargetGlobalInt : public MavlinkStreamOf<MavlinkStreamPositionTargetGlobalInt>
{
public:
	static constexpr const char *NAME = "POSITION_TARGET_GLOBAL_INT";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_POSITION_TARGET_GLOBAL_INT;
	unsigned get_size() override
	{
		return _triplet_sub.advertised() ? MAVLINK_MSG_ID_POSITION_TARGET_GLOBAL_INT_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamPositionTargetGlobalInt>;
	explicit MavlinkStreamPositionTargetGlobalInt(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		vehicle_control_mode_s control_mode{};
		position_setpoint_triplet_s triplet;

		// Evaluated left to right, so the flag is read only after a successful copy and the
		// triplet only when position control is on.
		if (!_control_mode_sub.copy(&control_mode) || !control_mode.flag_control_position_enabled
		    || !_triplet_sub.copy(&triplet)) {
			return false;
		}

		const position_setpoint_s &current = triplet.current;

		// The coordinates must be finite because they are converted to integers below, which have
		// no way to express NaN.
		if (!current.valid || !isfinite(current.lat) || !isfinite(current.lon)) {
			return false;
		}

		mavlink_position_target_global_int_t msg{};
		// This is the time of sending, not of the setpoint, so it advances even while the target
		// stays the same.
		msg.time_boot_ms = (uint32_t)(hrt_absolute_time() / 1000);
		msg.coordinate_frame = MAV_FRAME_GLOBAL_INT;
		msg.lat_int = stream_fields::degrees_e7(current.lat);
		msg.lon_int = stream_fields::degrees_e7(current.lon);
		msg.alt = current.alt;
		vehicle_local_position_setpoint_s local;

		// Without a published local setpoint, velocity, acceleration and yaw keep the zeros from
		// the initialiser and the position is still sent.
		if (_local_sub.copy(&local) && local.timestamp != 0) {
			msg.vx = local.vx;
			msg.vy = local.vy;
			msg.vz = local.vz;
			msg.afx = local.acceleration[0];
			msg.afy = local.acceleration[1];
			msg.afz = local.acceleration[2];
			msg.yaw = local.yaw;
			msg.yaw_rate = local.yawspeed;
		}

		mavlink_msg_position_target_global_int_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _control_mode_sub{ORB_ID(vehicle_control_mode)};
	uORB::Subscription _triplet_sub{ORB_ID(position_setpoint_triplet)};
	uORB::Subscription _local_sub{ORB_ID(vehicle_local_position_setpoint)};
};

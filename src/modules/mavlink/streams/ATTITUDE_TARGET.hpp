// ATTITUDE_TARGET: the attitude setpoint with the body rate setpoints; while only rate
// setpoints come (more than 0.5 s after the last attitude setpoint), with those.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/vehicle_attitude_setpoint.h>
#include <uORB/topics/vehicle_rates_setpoint.h>

// Sends setpoints from two topics in one message, with a new attitude setpoint taking precedence
// over a new rate setpoint. The last attitude setpoint is kept in _attitude_sp between calls: its
// timestamp decides when rate setpoints may trigger a message by themselves, and its quaternion
// and thrust fill those messages too. send() returns false when neither case applies.
class MavlinkStreamAttitudeTarget : public MavlinkStreamOf<MavlinkStreamAttitudeTarget>
{
public:
	static constexpr const char *NAME = "ATTITUDE_TARGET";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_ATTITUDE_TARGET;
	unsigned get_size() override
	{
		return (_attitude_sp_sub.advertised() || _rates_sp_sub.advertised()) ? MAVLINK_MSG_ID_ATTITUDE_TARGET_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

private:
	static constexpr hrt_abstime ATTITUDE_SP_TIMEOUT_US = 500000;

	friend class MavlinkStreamOf<MavlinkStreamAttitudeTarget>;
	explicit MavlinkStreamAttitudeTarget(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		const bool attitude_news = _attitude_sp_sub.update(&_attitude_sp);
		vehicle_rates_setpoint_s rates{};

		if (!attitude_news) {
			// Before the first attitude setpoint the stored timestamp is 0, so the elapsed time is
			// the time since boot and the rates path opens 0.5 s after it.
			const bool attitude_stale = hrt_elapsed_time(&_attitude_sp.timestamp) > ATTITUDE_SP_TIMEOUT_US;

			// The order matters: while the attitude setpoint is still recent, update() is not
			// reached and the rate setpoint stays unread for a later call.
			if (!attitude_stale || !_rates_sp_sub.update(&rates)) {
				return false;
			}

		} else {
			// copy() fetches the latest rates even if they were already sent. If none were ever
			// published, the rates stay at their initial zeros.
			_rates_sp_sub.copy(&rates);
		}

		mavlink_attitude_target_t msg{};
		msg.time_boot_ms = (uint32_t)((attitude_news ? _attitude_sp.timestamp : rates.timestamp) / 1000);

		for (int i = 0; i < 4; i++) {
			msg.q[i] = _attitude_sp.q_d[i];
		}

		msg.body_roll_rate = rates.roll;
		msg.body_pitch_rate = rates.pitch;
		msg.body_yaw_rate = rates.yaw;
		// Only the length of the thrust vector is sent, so its direction is lost: (0, 0, -0.5)
		// becomes 0.5.
		msg.thrust = matrix::Vector3f(_attitude_sp.thrust_body).norm();
		mavlink_msg_attitude_target_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _attitude_sp_sub{ORB_ID(vehicle_attitude_setpoint)};
	uORB::Subscription _rates_sp_sub{ORB_ID(vehicle_rates_setpoint)};
	vehicle_attitude_setpoint_s _attitude_sp{};   // the last one, all zero before the first
};

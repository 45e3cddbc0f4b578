// LANDING_TARGET: the estimated position of the landing target relative to the vehicle.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/landing_target_pose.h>

// Sends the newest landing_target_pose when send() finds one it has not yet taken, so an unchanged
// pose is not repeated and nothing goes out until the topic is published.
class MavlinkStreamLandingTarget : public MavlinkStreamOf<MavlinkStreamLandingTarget>
{
public:
	static constexpr const char *NAME = "LANDING_TARGET";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_LANDING_TARGET;
	unsigned get_size() override
	{
		return _target_sub.advertised() ? MAVLINK_MSG_ID_LANDING_TARGET_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamLandingTarget>;
	explicit MavlinkStreamLandingTarget(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		landing_target_pose_s target;

		if (!_target_sub.update(&target)) {
			return false;
		}

		// Zero-initialised because the fields not assigned below, such as the angles and the
		// target size, still go out and must read 0.
		mavlink_landing_target_t msg{};
		msg.time_usec = target.timestamp;
		msg.frame = MAV_FRAME_LOCAL_NED;
		msg.x = target.x_rel;
		msg.y = target.y_rel;
		msg.z = target.z_rel;
		// The offsets are copied whether or not the estimate holds; this flag is what tells a
		// receiver to use them.
		msg.position_valid = target.rel_pos_valid;
		mavlink_msg_landing_target_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _target_sub{ORB_ID(landing_target_pose)};
};

// LOCAL_POSITION_NED: position and velocity in the local frame.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/vehicle_local_position.h>

// Turns the newest vehicle_local_position into one message per update seen by send(); values pass
// through unscaled and only the time changes its unit.
class MavlinkStreamLocalPositionNed : public MavlinkStreamOf<MavlinkStreamLocalPositionNed>
{
public:
	static constexpr const char *NAME = "LOCAL_POSITION_NED";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_LOCAL_POSITION_NED;
	unsigned get_size() override
	{
		return _lpos_sub.advertised() ? MAVLINK_MSG_ID_LOCAL_POSITION_NED_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamLocalPositionNed>;
	explicit MavlinkStreamLocalPositionNed(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		vehicle_local_position_s lpos;

		if (!_lpos_sub.update(&lpos)) {
			return false;
		}

		// Microseconds become milliseconds, so 12345678 gives 12345. The division comes before the
		// cast: cutting to 32 bits first would wrap the time after about 71 minutes instead of
		// about 49 days.
		mavlink_msg_local_position_ned_send(_mavlink->get_channel(), (uint32_t)(lpos.timestamp / 1000), lpos.x, lpos.y,
						    lpos.z, lpos.vx, lpos.vy, lpos.vz);
		return true;
	}

	uORB::Subscription _lpos_sub{ORB_ID(vehicle_local_position)};
};

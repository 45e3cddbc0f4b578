// HOME_POSITION: the home position, once it has a horizontal position.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <matrix/math.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/home_position.h>

// Repeats the current home position at each send, whether or not the record is new, so that a
// receiver that joins late still gets it. Nothing goes out until a record with a valid horizontal
// position exists.
class MavlinkStreamHomePosition : public MavlinkStreamOf<MavlinkStreamHomePosition>
{
public:
	static constexpr const char *NAME = "HOME_POSITION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_HOME_POSITION;
	unsigned get_size() override
	{
		return _home_sub.advertised() ? MAVLINK_MSG_ID_HOME_POSITION_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamHomePosition>;
	explicit MavlinkStreamHomePosition(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		home_position_s home;

		// The order of the tests matters: home is uninitialised when copy() fails.
		if (!_home_sub.copy(&home) || !home.valid_hpos) {
			return false;
		}

		mavlink_home_position_t msg{};
		msg.latitude = stream_fields::degrees_e7(home.lat);
		msg.longitude = stream_fields::degrees_e7(home.lon);
		msg.altitude = stream_fields::rounded<int32_t>(home.alt * 1000.0f);
		msg.x = home.x;
		msg.y = home.y;
		msg.z = home.z;
		// Roll and pitch are zero, so q holds the heading only. A yaw of 90 degrees gives about
		// (0.707, 0, 0, 0.707), with w first.
		matrix::Quatf(matrix::Eulerf(0.0f, 0.0f, home.yaw)).copyTo(msg.q);
		msg.time_usec = home.timestamp;
		mavlink_msg_home_position_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _home_sub{ORB_ID(home_position)};
};

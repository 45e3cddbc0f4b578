// The orbit being flown: its centre, radius and frame.
#pragma once

#include "field_conversions.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/orbit_status.h>

// Watches two instances of orbit_status and sends one message for whichever has news. send() picks
// the record, content() scales its centre, and is_global() chooses the scale from the record's
// frame, so frame and coordinates must belong together.
class MavlinkStreamOrbitExecutionStatus : public MavlinkStreamOf<MavlinkStreamOrbitExecutionStatus>
{
public:
	static constexpr const char *NAME = "ORBIT_EXECUTION_STATUS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_ORBIT_EXECUTION_STATUS;
	unsigned get_size() override
	{
		return _orbit_subs[0].advertised() || _orbit_subs[1].advertised() ? MAVLINK_MSG_ID_ORBIT_EXECUTION_STATUS_LEN
		       + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	// The centre in a global frame is latitude and longitude in degrees × 10^7; in a local
	// frame x and y are metres × 10^4, as the message defines them.
	static mavlink_orbit_execution_status_t content(const orbit_status_s &orbit)
	{
		using mavlink_fields::round_to;
		mavlink_orbit_execution_status_t msg{};
		msg.time_usec = orbit.timestamp;
		msg.radius = orbit.radius;
		msg.frame = orbit.frame;
		// A latitude of 47.3977 becomes 473977000 and a local 12.5 m becomes 125000. The scale is
		// a double because a float product could not hold degrees to seven decimals.
		const double scale = is_global(orbit.frame) ? 1e7 : 1e4;
		msg.x = round_to<int32_t>(orbit.x * scale);
		msg.y = round_to<int32_t>(orbit.y * scale);
		msg.z = orbit.z;
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamOrbitExecutionStatus>;
	explicit MavlinkStreamOrbitExecutionStatus(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	static bool is_global(uint8_t frame)
	{
		switch (frame) {
		case MAV_FRAME_GLOBAL:
		case MAV_FRAME_GLOBAL_RELATIVE_ALT:
		case MAV_FRAME_GLOBAL_INT:
		case MAV_FRAME_GLOBAL_RELATIVE_ALT_INT:
		case MAV_FRAME_GLOBAL_TERRAIN_ALT:
		case MAV_FRAME_GLOBAL_TERRAIN_ALT_INT:
			return true;

		// A frame not listed above is scaled as local metres, so a further global frame has to be
		// added to the cases.
		default:
			return false;
		}
	}

	bool send() override
	{
		orbit_status_s orbit;

		// Instance 0 goes first: when it has news, instance 1 is not read and its update waits for
		// a later call.
		if (!_orbit_subs[0].update(&orbit) && !_orbit_subs[1].update(&orbit)) {
			return false;
		}

		const mavlink_orbit_execution_status_t msg = content(orbit);
		mavlink_msg_orbit_execution_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _orbit_subs[2] {uORB::Subscription{ORB_ID(orbit_status), 0}, uORB::Subscription{ORB_ID(orbit_status), 1}};
};

// Each collision threat report, as it comes.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/collision_report.h>

// Drains the collision reports into messages, field by field and without conversion. send() keeps
// going while the link has room for a frame and the topic has news, so one call may send several,
// and it returns true if at least one went out.
class MavlinkStreamCollision : public MavlinkStreamOf<MavlinkStreamCollision>
{
public:
	static constexpr const char *NAME = "COLLISION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_COLLISION;
	unsigned get_size() override
	{
		return _report_sub.advertised() ? MAVLINK_MSG_ID_COLLISION_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamCollision>;
	explicit MavlinkStreamCollision(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		bool sent = false;

		// Room is checked before a report is taken, so one that doesn't fit is left for a later
		// call.
		while (_mavlink->get_free_tx_buf() >= get_size() && _report_sub.updated()) {
			collision_report_s report;

			// Without this exit, a failed update would send an uninitialised report.
			if (!_report_sub.update(&report)) {
				break;
			}

			mavlink_collision_t msg{};
			msg.src = report.src;
			msg.id = report.id;
			msg.action = report.action;
			msg.threat_level = report.threat_level;
			msg.time_to_minimum_delta = report.time_to_minimum_delta;
			msg.altitude_minimum_delta = report.altitude_minimum_delta;
			msg.horizontal_minimum_delta = report.horizontal_minimum_delta;
			mavlink_msg_collision_send_struct(_mavlink->get_channel(), &msg);
			sent = true;
		}

		return sent;
	}

	uORB::Subscription _report_sub{ORB_ID(collision_report)};
};

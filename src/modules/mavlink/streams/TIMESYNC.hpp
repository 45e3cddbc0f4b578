// TIMESYNC: this system's time in ns, for a peer that estimates the clock offset.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <drivers/drv_hrt.h>

// Starts a time synchronisation exchange at each call of send(), without waiting for any topic or
// keeping state.
class MavlinkStreamTimesync : public MavlinkStreamOf<MavlinkStreamTimesync>
{
public:
	static constexpr const char *NAME = "TIMESYNC";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_TIMESYNC;
	unsigned get_size() override { return MAVLINK_MSG_ID_TIMESYNC_LEN + stream_fields::FRAME_OVERHEAD; }

private:
	friend class MavlinkStreamOf<MavlinkStreamTimesync>;
	explicit MavlinkStreamTimesync(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		// A first time of 0 marks the message as a request; the peer returns the second one, our
		// time in ns (microseconds times 1000), with its own.
		mavlink_msg_timesync_send(_mavlink->get_channel(), 0, (int64_t)hrt_absolute_time() * 1000, 0, 0);
		return true;
	}
};

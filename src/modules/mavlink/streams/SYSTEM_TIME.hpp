// SYSTEM_TIME: the real-time clock, once it has been set.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <drivers/drv_hrt.h>
#include <time.h>

class MavlinkStreamSystemTime : public MavlinkStreamOf<MavlinkStreamSystemTime>
{
public:
	static constexpr const char *NAME = "SYSTEM_TIME";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_SYSTEM_TIME;
	unsigned get_size() override { return MAVLINK_MSG_ID_SYSTEM_TIME_LEN + stream_fields::FRAME_OVERHEAD; }

private:
	// 1 January 2001: a clock before it has not been set.
	static constexpr uint64_t FIRST_VALID_US = 978307200000000ull;

	friend class MavlinkStreamOf<MavlinkStreamSystemTime>;
	explicit MavlinkStreamSystemTime(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		timespec ts{};

		if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) {
			return false;
		}

		// In 64 bits: the seconds of a 32-bit time_t times 10^6 do not fit 32 bits.
		const uint64_t unix_us = (uint64_t)ts.tv_sec * 1000000ull + (uint64_t)ts.tv_nsec / 1000ull;

		if (unix_us <= FIRST_VALID_US) {
			return false;
		}

		mavlink_msg_system_time_send(_mavlink->get_channel(), unix_us, (uint32_t)(hrt_absolute_time() / 1000));
		return true;
	}
};

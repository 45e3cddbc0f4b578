// Each rpm sensor's indicated speed, one message per instance with news.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/rpm.h>

// Polls all rpm instances in one pass and sends a separate message for each that has a new record,
// with the instance number as the index.
class MavlinkStreamRawRpm : public MavlinkStreamOf<MavlinkStreamRawRpm>
{
public:
	static constexpr const char *NAME = "RAW_RPM";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_RAW_RPM;
	unsigned get_size() override
	{
		// Counts the worst case, in which every advertised sensor has news: two sensors need room
		// for two whole frames.
		return _rpm_subs.advertised_count() * (MAVLINK_MSG_ID_RAW_RPM_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES);
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamRawRpm>;
	explicit MavlinkStreamRawRpm(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		bool sent = false;

		// The loop does not stop at the first hit; one updated instance must not hold back the
		// others.
		for (uint8_t i = 0; i < _rpm_subs.size(); i++) {
			rpm_s rpm;

			if (_rpm_subs[i].update(&rpm)) {
				mavlink_msg_raw_rpm_send(_mavlink->get_channel(), i, rpm.indicated_frequency_rpm);
				sent = true;
			}
		}

		return sent;
	}

	uORB::SubscriptionMultiArray<rpm_s> _rpm_subs{ORB_ID::rpm};
};

// TIME_ESTIMATE_TO_TARGET: the time a return would take.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <math.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/rtl_time_estimate.h>

// Passes on each new return time estimate and marks the message's other estimates as not
// available. The size is constant, whether or not an estimate has been published, but send() stays
// silent until a new record arrives.
class MavlinkStreamTimeEstimateToTarget : public MavlinkStreamOf<MavlinkStreamTimeEstimateToTarget>
{
public:
	static constexpr const char *NAME = "TIME_ESTIMATE_TO_TARGET";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_TIME_ESTIMATE_TO_TARGET;
	unsigned get_size() override { return MAVLINK_MSG_ID_TIME_ESTIMATE_TO_TARGET_LEN + stream_fields::FRAME_OVERHEAD; }

private:
	friend class MavlinkStreamOf<MavlinkStreamTimeEstimateToTarget>;
	explicit MavlinkStreamTimeEstimateToTarget(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		rtl_time_estimate_s estimate;

		// An estimate that turns invalid is news too, and goes out as -1 to replace the earlier
		// one at the receiver.
		if (!_estimate_sub.update(&estimate)) {
			return false;
		}

		// -1: not available, also for an estimate the navigator marks as not valid.
		mavlink_time_estimate_to_target_t msg{};
		// The finite check comes before the conversion, because NaN has no integer value.
		msg.safe_return = (estimate.valid && isfinite(estimate.safe_time_estimate)) ?
				  stream_fields::saturate<int32_t>(estimate.safe_time_estimate) : -1;
		// These must be set explicitly: the zeroed struct would announce 0 seconds left.
		msg.land = -1;
		msg.mission_next_item = -1;
		msg.mission_end = -1;
		msg.commanded_action = -1;
		mavlink_msg_time_estimate_to_target_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _estimate_sub{ORB_ID(rtl_time_estimate)};
};

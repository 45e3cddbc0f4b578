// ESTIMATOR_STATUS: the primary estimator's test ratios, accuracies and solution flags.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/estimator_selector_status.h>
#include <uORB/topics/estimator_status.h>

// Copies the newest status record of the primary estimator instance into one message. send() first
// reads the selector and moves the status subscription to the instance it names, then tries to
// take a record from there; in this order a switch already applies to the record sent by the same
// call. Without news nothing is sent. The size counts as zero until the status topic is
// advertised.
class MavlinkStreamEstimatorStatus : public MavlinkStreamOf<MavlinkStreamEstimatorStatus>
{
public:
	static constexpr const char *NAME = "ESTIMATOR_STATUS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_ESTIMATOR_STATUS;
	unsigned get_size() override
	{
		return _status_sub.advertised() ? MAVLINK_MSG_ID_ESTIMATOR_STATUS_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamEstimatorStatus>;
	explicit MavlinkStreamEstimatorStatus(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		estimator_selector_status_s selector;

		// selector is filled only when update() succeeds, so the && keeps an unset
		// primary_instance from being read. While subscribed to instance 0, a selector naming 1
		// moves the subscription; a later one that repeats 1 changes nothing.
		if (_selector_sub.update(&selector) && selector.primary_instance != _status_sub.get_instance()) {
			_status_sub.ChangeInstance(selector.primary_instance);
		}

		estimator_status_s status;

		if (!_status_sub.update(&status)) {
			return false;
		}

		mavlink_estimator_status_t msg{};
		msg.time_usec = status.timestamp;
		msg.vel_ratio = status.vel_test_ratio;
		msg.pos_horiz_ratio = status.pos_test_ratio;
		msg.pos_vert_ratio = status.hgt_test_ratio;
		msg.mag_ratio = status.mag_test_ratio;
		msg.hagl_ratio = status.hagl_test_ratio;
		msg.tas_ratio = status.tas_test_ratio;
		msg.pos_horiz_accuracy = status.pos_horiz_accuracy;
		msg.pos_vert_accuracy = status.pos_vert_accuracy;
		msg.flags = status.solution_status_flags;
		mavlink_msg_estimator_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _selector_sub{ORB_ID(estimator_selector_status)};
	uORB::Subscription _status_sub{ORB_ID(estimator_status)};
};

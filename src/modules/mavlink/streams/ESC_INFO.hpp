// The ESCs' state: online flags, failures, errors and temperatures, four ESCs a message.
#pragma once

#include "esc_batches.hpp"
#include "field_conversions.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/esc_status.h>

class MavlinkStreamEscInfo : public MavlinkStreamOf<MavlinkStreamEscInfo>
{
public:
	static constexpr const char *NAME = "ESC_INFO";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_ESC_INFO;
	unsigned get_size() override
	{
		return _esc_sub.advertised() ? _batches * (MAVLINK_MSG_ID_ESC_INFO_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES) : 0;
	}

	// Batch b of the record; ESCs past the count stay 0.
	static mavlink_esc_info_t content(const esc_status_s &status, unsigned batch)
	{
		mavlink_esc_info_t msg{};
		const unsigned first = batch * esc_batches::PER_MESSAGE;
		msg.index = (uint8_t)first;
		msg.time_usec = status.timestamp;
		msg.counter = status.counter;
		msg.count = status.esc_count;
		msg.connection_type = status.esc_connectiontype;
		msg.info = status.esc_online_flags;

		for (unsigned i = 0; i < esc_batches::PER_MESSAGE && first + i < esc_batches::esc_count(status); i++) {
			const esc_report_s &esc = status.esc[first + i];
			msg.failure_flags[i] = esc.failures;
			msg.error_count[i] = esc.esc_errorcount;
			msg.temperature[i] = mavlink_fields::round_to<int16_t>(esc.esc_temperature * 100.0f);
		}

		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamEscInfo>;
	explicit MavlinkStreamEscInfo(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		esc_status_s status;

		if (!_esc_sub.update(&status)) {
			return false;
		}

		_batches = esc_batches::count(status);

		for (unsigned b = 0; b < _batches; b++) {
			const mavlink_esc_info_t msg = content(status, b);
			mavlink_msg_esc_info_send_struct(_mavlink->get_channel(), &msg);
		}

		return _batches > 0;
	}

	uORB::Subscription _esc_sub{ORB_ID(esc_status)};
	unsigned _batches{1};
};

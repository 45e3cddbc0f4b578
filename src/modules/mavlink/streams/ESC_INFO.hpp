// The ESCs' state: online flags, failures, errors and temperatures, four ESCs a message.
#pragma once

#include "esc_batch_stream.hpp"
#include "field_conversions.hpp"

#include <uORB/topics/esc_status.h>

// Splits one ESC record into messages by batch number. content() repeats the record-wide values,
// such as the counter, count and online flags, in each batch and fills the per-ESC arrays from
// that batch's share of the reports. index tells the receiver which ESC the arrays start at.
class MavlinkStreamEscInfo : public MavlinkEscBatchStream<MavlinkStreamEscInfo, mavlink_esc_info_t>
{
public:
	static constexpr const char *NAME = "ESC_INFO";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_ESC_INFO;
	static constexpr unsigned LEN = MAVLINK_MSG_ID_ESC_INFO_LEN;
	static constexpr auto SEND_MESSAGE = &mavlink_msg_esc_info_send_struct;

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

		// The second condition ends the last batch early: with 6 ESCs, batch 1 starts at 4 and
		// fills only entries 0 and 1.
		for (unsigned i = 0; i < esc_batches::PER_MESSAGE && first + i < esc_batches::esc_count(status); i++) {
			const esc_report_s &esc = status.esc[first + i];
			msg.failure_flags[i] = esc.failures;
			msg.error_count[i] = esc.esc_errorcount;
			// Degrees become hundredths: 45.5 goes out as 4550. The 16-bit field reaches up to
			// 327.67 degrees.
			msg.temperature[i] = mavlink_fields::round_to<int16_t>(esc.esc_temperature * 100.0f);
		}

		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamEscInfo>;
	explicit MavlinkStreamEscInfo(Mavlink *mavlink) : MavlinkEscBatchStream(mavlink) {}
};

// The ESCs' speeds, voltages and currents, four ESCs a message.
#pragma once

#include "esc_batch_stream.hpp"

#include <uORB/topics/esc_status.h>

// Sends the measured values of the ESC record in the same batches as MavlinkStreamEscInfo, so
// equal index values in the two messages refer to the same ESCs. content() builds one batch from
// the record and the batch number alone.
class MavlinkStreamEscStatus : public MavlinkEscBatchStream<MavlinkStreamEscStatus, mavlink_esc_status_t>
{
public:
	static constexpr const char *NAME = "ESC_STATUS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_ESC_STATUS;
	static constexpr unsigned LEN = MAVLINK_MSG_ID_ESC_STATUS_LEN;
	static constexpr auto SEND_MESSAGE = &mavlink_msg_esc_status_send_struct;

	static mavlink_esc_status_t content(const esc_status_s &status, unsigned batch)
	{
		mavlink_esc_status_t msg{};
		// Batch 0 covers ESCs 0 to 3 and batch 1 starts at ESC 4.
		const unsigned first = batch * esc_batches::PER_MESSAGE;
		msg.index = (uint8_t)first;
		msg.time_usec = status.timestamp;

		// Both limits are needed: the first protects the message's arrays, the second stops at the
		// last ESC and leaves the remaining entries 0.
		for (unsigned i = 0; i < esc_batches::PER_MESSAGE && first + i < esc_batches::esc_count(status); i++) {
			const esc_report_s &esc = status.esc[first + i];
			msg.rpm[i] = esc.esc_rpm;
			msg.voltage[i] = esc.esc_voltage;
			msg.current[i] = esc.esc_current;
		}

		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamEscStatus>;
	explicit MavlinkStreamEscStatus(Mavlink *mavlink) : MavlinkEscBatchStream(mavlink) {}
};

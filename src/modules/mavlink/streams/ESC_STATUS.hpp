// The ESCs' speeds, voltages and currents, four ESCs a message.
#pragma once

#include "esc_batches.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/esc_status.h>

class MavlinkStreamEscStatus : public MavlinkStreamOf<MavlinkStreamEscStatus>
{
public:
	static constexpr const char *NAME = "ESC_STATUS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_ESC_STATUS;
	unsigned get_size() override
	{
		return _esc_sub.advertised() ? _batches * (MAVLINK_MSG_ID_ESC_STATUS_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES) : 0;
	}

	static mavlink_esc_status_t content(const esc_status_s &status, unsigned batch)
	{
		mavlink_esc_status_t msg{};
		const unsigned first = batch * esc_batches::PER_MESSAGE;
		msg.index = (uint8_t)first;
		msg.time_usec = status.timestamp;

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
	explicit MavlinkStreamEscStatus(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		esc_status_s status;

		if (!_esc_sub.update(&status)) {
			return false;
		}

		_batches = esc_batches::count(status);

		for (unsigned b = 0; b < _batches; b++) {
			const mavlink_esc_status_t msg = content(status, b);
			mavlink_msg_esc_status_send_struct(_mavlink->get_channel(), &msg);
		}

		return _batches > 0;
	}

	uORB::Subscription _esc_sub{ORB_ID(esc_status)};
	unsigned _batches{1};
};

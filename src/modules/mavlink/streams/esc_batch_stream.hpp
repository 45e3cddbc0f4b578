// ESC telemetry goes out in messages of four ESCs each: the batches of a record, and the
// base of the two streams that send them.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/esc_status.h>

namespace esc_batches
{

constexpr unsigned PER_MESSAGE = 4;

// Reporting ESCs of the record, at most the record's capacity.
inline unsigned esc_count(const esc_status_s &status)
{
	return status.esc_count < esc_status_s::CONNECTED_ESC_MAX ? status.esc_count : esc_status_s::CONNECTED_ESC_MAX;
}

// ceil(count / 4): batch b carries ESCs 4b..4b+3.
inline unsigned count(const esc_status_s &status)
{
	return (esc_count(status) + PER_MESSAGE - 1) / PER_MESSAGE;
}

} // namespace esc_batches

// T gives LEN (the message's largest payload), the library's send function SEND_MESSAGE
// and static Message content(const esc_status_s &, unsigned batch).
template<class T, class Message>
class MavlinkEscBatchStream : public MavlinkStreamOf<T>
{
public:
	// A message per batch of the last record sent.
	unsigned get_size() override
	{
		return _esc_sub.advertised() ? _batches * (T::LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES) : 0;
	}

protected:
	explicit MavlinkEscBatchStream(Mavlink *mavlink) : MavlinkStreamOf<T>(mavlink) {}

	bool send() override
	{
		esc_status_s status;

		if (!_esc_sub.update(&status)) {
			return false;
		}

		_batches = esc_batches::count(status);

		for (unsigned b = 0; b < _batches; b++) {
			const Message msg = T::content(status, b);
			T::SEND_MESSAGE(this->_mavlink->get_channel(), &msg);
		}

		return _batches > 0;
	}

private:
	uORB::Subscription _esc_sub{ORB_ID(esc_status)};
	unsigned _batches{1};
};

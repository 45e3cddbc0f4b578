// The streaming back-end of the log writer. See log_writer_mavlink.h.

#include "log_writer_mavlink.h"

#include <drivers/drv_hrt.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>
#include <uORB/uORB.h>

#include <string.h>

namespace tav
{
namespace logger
{

// Cuts the log's byte stream into fixed-size chunks and publishes each one as it fills, so a
// message may span several chunks and a chunk may hold several messages. write_message appends to
// the shared chunk and calls publish_message, which in reliable mode blocks until that chunk's
// sequence number is acknowledged. start_log must come first; a timeout ends the stream, and
// writes are then ignored until the next start. The value 255 marks a chunk in which no message
// has begun yet.
static constexpr uint8_t kNoMessageStart = 255;

LogWriterMavlink::LogWriterMavlink()
{
	_ulog_stream_data.length = 0;
	_ulog_stream_data.first_message_offset = kNoMessageStart;
}

LogWriterMavlink::~LogWriterMavlink()
{
	if (_ulog_stream_ack_sub >= 0) {
		orb_unsubscribe(_ulog_stream_ack_sub);
	}
}

void LogWriterMavlink::start_log()
{
	if (_ulog_stream_ack_sub == -1) {
		_ulog_stream_ack_sub = orb_subscribe(ORB_ID(ulog_stream_ack));
	}

	// Acknowledgements from an earlier stream do not count.
	bool updated = false;

	if (_ulog_stream_ack_sub >= 0 && orb_check(_ulog_stream_ack_sub, &updated) == 0 && updated) {
		ulog_stream_ack_s ack;
		orb_copy(ORB_ID(ulog_stream_ack), _ulog_stream_ack_sub, &ack);
	}

	_ulog_stream_data.msg_sequence = 0;
	_ulog_stream_data.length = 0;
	// The next byte is the first of the stream's first message, so its start is already known.
	_ulog_stream_data.first_message_offset = 0;
	_is_started = true;
}

void LogWriterMavlink::stop_log()
{
	_ulog_stream_data.length = 0;
	_is_started = false;
}

int LogWriterMavlink::write_message(const void *ptr, size_t size)
{
	if (!_is_started) {
		return 0;
	}

	const uint8_t *p = static_cast<const uint8_t *>(ptr);
	const size_t capacity = sizeof(_ulog_stream_data.data);

	if (_ulog_stream_data.first_message_offset == kNoMessageStart) {
		_ulog_stream_data.first_message_offset = _ulog_stream_data.length;
	}

	while (size > 0) {
		// n is at most the room left. A message longer than that goes round the loop again:
		// publishing empties the chunk and the rest continues in the next one.
		const size_t n = size < capacity - _ulog_stream_data.length ? size : capacity - _ulog_stream_data.length;
		memcpy(_ulog_stream_data.data + _ulog_stream_data.length, p, n);
		_ulog_stream_data.length += (uint8_t)n;
		p += n;
		size -= n;

		if (_ulog_stream_data.length >= capacity && publish_message() != 0) {
			return -2;
		}
	}

	return 0;
}

void LogWriterMavlink::set_need_reliable_transfer(bool need)
{
	// The old flag must still be set here, because publish_message reads it to decide whether to
	// wait.
	if (!need && _need_reliable_transfer && _is_started && _ulog_stream_data.length > 0) {
		publish_message();
	}

	_need_reliable_transfer = need;
}

int LogWriterMavlink::publish_message()
{
	_ulog_stream_data.timestamp = hrt_absolute_time();
	_ulog_stream_data.flags = _need_reliable_transfer ? ulog_stream_s::FLAGS_NEED_ACK : 0;
	_ulog_stream_pub.publish(_ulog_stream_data);

	if (_need_reliable_transfer) {
		const hrt_abstime started = hrt_absolute_time();
		bool acked = false;

		while (!acked) {
			const hrt_abstime waited = hrt_elapsed_time(&started);

			if (waited >= ACK_TIMEOUT_US) {
				break;
			}

			tav_pollfd_struct_t fds{};
			fds.fd = _ulog_stream_ack_sub;
			fds.events = TAV_POLLIN;
			// Rounds up to whole milliseconds: with 500 us left it polls for 1 ms, where rounding
			// down would give 0 and spin.
			const int timeout_ms = (int)((ACK_TIMEOUT_US - waited + 999) / 1000);

			const int ret = tav_poll(&fds, 1, timeout_ms);

			if (ret < 0) {
				break;
			}

			if (ret > 0) {
				ulog_stream_ack_s ack;

				// An acknowledgement of another chunk is ignored and the wait goes on with the
				// time that remains.
				if (orb_copy(ORB_ID(ulog_stream_ack), _ulog_stream_ack_sub, &ack) == 0
				    && ack.msg_sequence == _ulog_stream_data.msg_sequence) {
					acked = true;
				}
			}
		}

		if (!acked) {
			TAV_ERR("Ack timeout. Stopping mavlink log");
			stop_log();
			return -2;
		}
	}

	_ulog_stream_data.msg_sequence++;
	_ulog_stream_data.length = 0;
	_ulog_stream_data.first_message_offset = kNoMessageStart;
	return 0;
}

} // namespace logger
} // namespace tav

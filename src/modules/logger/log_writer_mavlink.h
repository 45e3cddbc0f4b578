#pragma once

// The streaming back-end of the log writer: the full log's bytes in chunks
// of the ulog_stream topic for the MAVLink link to send; while reliable
// transfer is on, every chunk waits for the ground station's acknowledgement
// (ulog_stream_ack with its sequence number).

#include <uORB/Publication.hpp>
#include <uORB/topics/ulog_stream.h>
#include <uORB/topics/ulog_stream_ack.h>

#include <stddef.h>
#include <stdint.h>

namespace tav
{
namespace logger
{

class LogWriterMavlink
{
public:
	LogWriterMavlink();
	~LogWriterMavlink();

	bool init() { return true; }

	void start_log();
	void stop_log();
	bool is_started() const { return _is_started; }

	// 0, or -2 when streaming failed (and stopped).
	int write_message(const void *ptr, size_t size);

	// Turning reliable transfer off first sends the pending chunk reliably.
	void set_need_reliable_transfer(bool need);
	bool need_reliable_transfer() const { return _need_reliable_transfer; }

	// How long a reliable chunk waits for its acknowledgement in all.
	static constexpr uint64_t ACK_TIMEOUT_US = 2500000;

private:
	// Publishes the chunk; 0, or -2 (no acknowledgement in time, streaming stops).
	int publish_message();

	ulog_stream_s _ulog_stream_data{};
	uORB::Publication<ulog_stream_s> _ulog_stream_pub{ORB_ID(ulog_stream)};
	int _ulog_stream_ack_sub{-1};
	bool _need_reliable_transfer{false};
	bool _is_started{false};
};

} // namespace logger
} // namespace tav

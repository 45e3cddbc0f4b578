#pragma once

// The log writer: the file and streaming back-ends behind one interface, and
// which of them currently take writes.

#include "log_writer_file.h"
#include "log_writer_mavlink.h"

#include <stdint.h>

namespace tav
{
namespace logger
{

class LogWriter
{
public:
	enum Backend : uint8_t {
		BackendFile = 1 << 0,
		BackendMavlink = 1 << 1,
		BackendAll = BackendFile | BackendMavlink,
	};

	LogWriter(Backend backend, size_t file_buffer_size);
	~LogWriter();

	// Starts the file writer thread. False on failure.
	bool init();

	Backend backend() const { return _backend; }

	void start_log_file(LogType type, const char *filename);
	void stop_log_file(LogType type);
	void start_log_mavlink();
	void stop_log_mavlink();
	void thread_stop();

	// The file of that type is open, or (full log) streaming runs.
	bool is_started(LogType type) const;
	bool is_started(LogType type, Backend query_backend) const;

	// 0; -1 when the file buffer had no room; -2 when streaming failed.
	int write_message(LogType type, const void *ptr, size_t size, uint64_t dropout_start = 0);

	void select_write_backend(Backend sel);

	void set_need_reliable_transfer(bool need, bool mavlink_too = false);
	bool need_reliable_transfer() const;

	void lock();
	void unlock();
	void notify();

	LogWriterFile *file() { return _log_writer_file; }
	const LogWriterFile *file() const { return _log_writer_file; }

	size_t get_total_written_file(LogType type) const;
	size_t get_buffer_size_file(LogType type) const;
	size_t get_buffer_fill_count_file(LogType type) const;

private:
	LogWriterFile *_log_writer_file{nullptr};
	LogWriterMavlink *_log_writer_mavlink{nullptr};
	LogWriterFile *_log_writer_file_for_write{nullptr};
	LogWriterMavlink *_log_writer_mavlink_for_write{nullptr};
	const Backend _backend;
};

} // namespace logger
} // namespace tav

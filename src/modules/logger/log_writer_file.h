#pragma once

// The file back-end of the log writer: one ring buffer per log type, filled
// by the logger task under the mutex and emptied into its file by the writer
// thread, so that slow card writes never stall the sampling.

#include "log_files.h"

#include <drivers/drv_hrt.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/atomic.h>

#include <pthread.h>
#include <sys/types.h>
#include <stddef.h>
#include <stdint.h>

namespace tav
{
namespace logger
{

class LogFileBuffer
{
public:
	LogFileBuffer(size_t buffer_size, const char *write_perf, const char *fsync_perf);
	~LogFileBuffer();

	// Opens the file and makes the buffer (first use only). False on failure.
	bool start_log(const char *filename);
	void close_file();

	void reset();
	// Room left.
	size_t available() const { return _buffer_size - _count; }
	// Copies into the ring (the caller checked there is room).
	void write_no_check(const void *ptr, size_t size);

	// The readable block up to the end of the ring; *is_part when more data
	// wrapped to its start.
	size_t get_read_ptr(void **ptr, bool *is_part);
	void mark_read(size_t n);

	// Writes to the file (with fsync when asked); the result of write. Called
	// with `mtx` held, which is released around the card's calls only: the
	// counters are touched under it, where the logger reads and resets them.
	ssize_t write_to_file(pthread_mutex_t *mtx, const void *buffer, size_t size, bool call_fsync) const;
	void fsync(pthread_mutex_t *mtx) const;

	size_t count() const { return _count; }
	size_t buffer_size() const { return _buffer_size; }
	size_t total_written() const { return _total_written; }
	int fd() const { return _fd; }

	// Read by the logger task without the mutex.
	tav::atomic_bool _should_run{false};
	bool _had_write_error{false};

private:
	const size_t _buffer_size;
	int _fd{-1};
	uint8_t *_buffer{nullptr};
	size_t _head{0};
	size_t _count{0};
	size_t _total_written{0};
	perf_counter_t _perf_write;
	perf_counter_t _perf_fsync;
};

class LogWriterFile
{
public:
	explicit LogWriterFile(size_t buffer_size);
	~LogWriterFile();

	// Starts the writer thread. 0, or a negative errno.
	int thread_start();
	void thread_stop();

	void start_log(LogType type, const char *filename);
	void stop_log(LogType type);
	bool is_started(LogType type) const { return _buffers[(int)type]._should_run.load(); }

	// With the mutex held. 0; -1 when the message does not fit (a dropout).
	// A pending dropout (its start time not 0) is written first.
	int write_message(LogType type, const void *ptr, size_t size, hrt_abstime dropout_start = 0);

	void lock() { pthread_mutex_lock(&_mtx); }
	void unlock() { pthread_mutex_unlock(&_mtx); }
	void notify() { pthread_cond_broadcast(&_cv); }

	void set_need_reliable_transfer(bool need);
	bool need_reliable_transfer() const { return _need_reliable_transfer; }

	size_t get_total_written(LogType type) const { return _buffers[(int)type].total_written(); }
	size_t get_buffer_size(LogType type) const { return _buffers[(int)type].buffer_size(); }
	size_t get_buffer_fill_count(LogType type) const { return _buffers[(int)type].count(); }

	// The writer thread's task id once it runs (-1 before).
	int writer_pid() const { return _writer_pid.load(); }

	static constexpr int THREAD_PRIORITY = 60;
	static constexpr int THREAD_STACK = 1170;
	static constexpr size_t MIN_BUFFER_SIZE = 4396;
	static constexpr size_t MISSION_BUFFER_SIZE = 300;

private:
	static void *run_helper(void *context);
	void run();
	// Writes what the buffer holds at least `min_write` of; false when the
	// thread must stop looking at it for this pass.
	void service(LogFileBuffer &buffer, size_t min_write, bool call_fsync);
	int write(LogType type, const void *ptr, size_t size, hrt_abstime dropout_start);

	LogFileBuffer _buffers[(int)LogType::Count];
	tav::atomic_bool _exit_thread{false};
	bool _need_reliable_transfer{false};
	tav::atomic_bool _want_fsync{false};
	pthread_mutex_t _mtx;
	pthread_cond_t _cv;
	pthread_t _thread{};
	bool _thread_started{false};
	tav::atomic<int> _writer_pid{-1};
};

} // namespace logger
} // namespace tav

// The file back-end of the log writer. See log_writer_file.h.

#include "log_writer_file.h"

#include "messages.h"

#include <nuttx/sched.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>

#include <errno.h>
#include <limits.h>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace tav
{
namespace logger
{

// Buffers log data in one ring per log type and has a thread write it to the card. The logger
// appends with write_message while holding the mutex; run hands each ring to service, which writes
// the oldest block with the mutex released. Descriptor and _should_run together give a log's
// state: open and set is running, open and cleared is draining, closed is idle. Stopping clears
// the flag, the thread writes what is left and closes the file, and start_log waits for that
// before reusing the ring.
static constexpr size_t kMinWriteFull = 4096;      // whole card sectors
static constexpr unsigned kFsyncLoops = 100;
static constexpr hrt_abstime kFsyncInterval = 1000000;
static constexpr useconds_t kReliableRetryUs = 3000;
static constexpr useconds_t kWriteRetryUs = 10000;
static constexpr useconds_t kClosePollUs = 5000;

LogFileBuffer::LogFileBuffer(size_t buffer_size, const char *write_perf, const char *fsync_perf) :
	_buffer_size(buffer_size),
	_perf_write(perf_alloc(PC_ELAPSED, write_perf)),
	_perf_fsync(perf_alloc(PC_ELAPSED, fsync_perf))
{
}

LogFileBuffer::~LogFileBuffer()
{
	close_file();
	free(_buffer);
	perf_free(_perf_write);
	perf_free(_perf_fsync);
}

// The ring is allocated at the first start and kept for later ones. _should_run is set last,
// because write accepts data from then on.
bool LogFileBuffer::start_log(const char *filename)
{
	_fd = tav_open(filename, O_CREAT | O_WRONLY, 0666);

	if (_fd < 0) {
		TAV_ERR("Can't open log file %s, errno: %d", filename, errno);
		return false;
	}

	if (_buffer == nullptr) {
		_buffer = static_cast<uint8_t *>(malloc(_buffer_size));

		if (_buffer == nullptr) {
			TAV_ERR("Can't create log buffer");
			tav_close(_fd);
			_fd = -1;
			return false;
		}
	}

	reset();
	_had_write_error = false;
	_should_run.store(true);
	return true;
}

void LogFileBuffer::close_file()
{
	if (_fd < 0) {
		return;
	}

	const int ret = tav_close(_fd);
	_fd = -1;

	if (ret != 0) {
		TAV_WARN("closing log file failed (%i)", errno);

	} else {
		TAV_INFO("closed logfile, bytes written: %zu", _total_written);
	}
}

void LogFileBuffer::reset()
{
	_head = 0;
	_count = 0;
	_total_written = 0;
}

// The caller must have checked that size fits in the free room. In a ring of 100 with head 80 and
// 10 bytes stored, 20 new bytes go 10 at offset 90 and 10 at offset 0.
void LogFileBuffer::write_no_check(const void *ptr, size_t size)
{
	const size_t tail = (_head + _count) % _buffer_size;
	const size_t first = tail + size <= _buffer_size ? size : _buffer_size - tail;
	memcpy(_buffer + tail, ptr, first);

	if (first < size) {
		memcpy(_buffer, static_cast<const uint8_t *>(ptr) + first, size - first);
	}

	_count += size;
}

// Returns the oldest bytes that lie in one piece: in a ring of 100 with head 80 and 30 stored that
// is 20, with is_part set as 10 more wait at the start. They stay in the ring until mark_read.
size_t LogFileBuffer::get_read_ptr(void **ptr, bool *is_part)
{
	*ptr = _buffer + _head;

	if (_head + _count <= _buffer_size) {
		*is_part = false;
		return _count;
	}

	*is_part = true;
	return _buffer_size - _head;
}

void LogFileBuffer::mark_read(size_t n)
{
	_count -= n;
	_head = (_head + n) % _buffer_size;
	_total_written += n;
}

// Call with the mutex held; it is released during the slow write so that the logger can append.
// The block stays put meanwhile, as new data goes behind it and the head moves only in mark_read,
// or in reset once the file is closed.
ssize_t LogFileBuffer::write_to_file(pthread_mutex_t *mtx, const void *buffer, size_t size, bool call_fsync) const
{
	perf_begin(_perf_write);
	pthread_mutex_unlock(mtx);
	const ssize_t ret = tav_write(_fd, buffer, size);
	pthread_mutex_lock(mtx);
	perf_end(_perf_write);

	if (call_fsync) {
		fsync(mtx);
	}

	return ret;
}

void LogFileBuffer::fsync(pthread_mutex_t *mtx) const
{
	perf_begin(_perf_fsync);
	pthread_mutex_unlock(mtx);
	tav_fsync(_fd);
	pthread_mutex_lock(mtx);
	perf_end(_perf_fsync);
}

// The order of the two rings must match LogType, which indexes them: Full is 0, Mission is 1.
LogWriterFile::LogWriterFile(size_t buffer_size) :
	_buffers{
	LogFileBuffer(buffer_size < MIN_BUFFER_SIZE ? MIN_BUFFER_SIZE : buffer_size, "logger_sd_write", "logger_sd_fsync"),
	LogFileBuffer(MISSION_BUFFER_SIZE, "logger_sd_write_mission", "logger_sd_fsync_mission")}
{
	pthread_mutex_init(&_mtx, nullptr);
	pthread_cond_init(&_cv, nullptr);
}

LogWriterFile::~LogWriterFile()
{
	thread_stop();
	pthread_mutex_destroy(&_mtx);
	pthread_cond_destroy(&_cv);
}

int LogWriterFile::thread_start()
{
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	sched_param param{};
	pthread_attr_getschedparam(&attr, &param);
	param.sched_priority = THREAD_PRIORITY;
	pthread_attr_setschedparam(&attr, &param);
	pthread_attr_setstacksize(&attr, THREAD_STACK < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : THREAD_STACK);
	_exit_thread.store(false);
	const int ret = pthread_create(&_thread, &attr, &LogWriterFile::run_helper, this);
	pthread_attr_destroy(&attr);

	if (ret != 0) {
		TAV_ERR("failed to create writer thread (%i)", ret);
		return -ret;
	}

	_thread_started = true;
	return 0;
}

void LogWriterFile::thread_stop()
{
	if (!_thread_started) {
		return;
	}

	// The flags change under the mutex so that the thread cannot test them, miss the signal and
	// then wait for good. The join lasts until open files are drained and closed.
	lock();
	_exit_thread.store(true);

	for (LogFileBuffer &b : _buffers) {
		b._should_run.store(false);
	}

	notify();
	unlock();
	const int ret = pthread_join(_thread, nullptr);

	if (ret != 0) {
		TAV_WARN("join failed: %d", ret);
	}

	_thread_started = false;
}

void *LogWriterFile::run_helper(void *context)
{
	pthread_setname_np(pthread_self(), "log_writer_file");
	static_cast<LogWriterFile *>(context)->run();
	return nullptr;
}

// A file of this type that is still open needs stop_log first and a running thread to close it, or
// the wait may never end. Call without the lock, which is taken here.
void LogWriterFile::start_log(LogType type, const char *filename)
{
	LogFileBuffer &buffer = _buffers[(int)type];

	// The previous file of this type is closed by the thread once drained.
	while (true) {
		lock();
		const bool closed = buffer.fd() < 0;
		unlock();

		if (closed) {
			break;
		}

		usleep(kClosePollUs);
	}

	if (type == LogType::Full) {
		const int ret = util::register_crash_log_file(filename);

		if (ret != 0) {
			TAV_ERR("Failed to register ULog file to the hardfault handler (%i)", ret);
		}
	}

	lock();

	if (buffer.start_log(filename)) {
		TAV_INFO("Opened %s log file: %s", type == LogType::Full ? "full" : "mission", filename);
		notify();
	}

	unlock();
}

void LogWriterFile::stop_log(LogType type)
{
	lock();
	_buffers[(int)type]._should_run.store(false);
	notify();
	unlock();
}

void LogWriterFile::set_need_reliable_transfer(bool need)
{
	if (!need && _need_reliable_transfer) {
		_want_fsync.store(true);
	}

	_need_reliable_transfer = need;
}

// Call with the lock held. Reliable mode drops it while waiting, since the thread needs it to free
// room, so the state it guards may change during the call.
int LogWriterFile::write_message(LogType type, const void *ptr, size_t size, hrt_abstime dropout_start)
{
	if (!_need_reliable_transfer) {
		return write(type, ptr, size, dropout_start);
	}

	// Nothing may be lost: wait for room, in pieces the buffer can hold.
	LogFileBuffer &buffer = _buffers[(int)type];
	const uint8_t *p = static_cast<const uint8_t *>(ptr);

	if (dropout_start != 0) {
		while (buffer._should_run.load() && write(type, nullptr, 0, dropout_start) != 0) {
			unlock();
			notify();
			usleep(kReliableRetryUs);
			lock();
		}
	}

	// A cleared _should_run, from a stop or a write error, ends the wait; the remaining bytes are
	// dropped and the result is still 0.
	while (size > 0 && buffer._should_run.load()) {
		const size_t piece = size < buffer.buffer_size() ? size : buffer.buffer_size();

		if (write(type, p, piece, 0) == 0) {
			p += piece;
			size -= piece;

		} else {
			unlock();
			notify();
			usleep(kReliableRetryUs);
			lock();
		}
	}

	return 0;
}

int LogWriterFile::write(LogType type, const void *ptr, size_t size, hrt_abstime dropout_start)
{
	LogFileBuffer &buffer = _buffers[(int)type];

	if (!buffer._should_run.load()) {
		return 0;
	}

	const size_t dropout_size = dropout_start != 0 ? ulog::kDropoutSize : 0;

	// Dropout record and message are checked together, so either both go in or neither does.
	if (buffer.available() < size + dropout_size) {
		return -1;
	}

	if (dropout_start != 0) {
		uint8_t msg[ulog::kDropoutSize];
		const hrt_abstime now = hrt_absolute_time();
		// The length is in milliseconds: a gap from 1000000 to 1250000 us gives 250.
		ulog::dropout(msg, sizeof(msg), now > dropout_start ? (now - dropout_start) / 1000 : 0);
		buffer.write_no_check(msg, sizeof(msg));
	}

	if (size > 0) {
		buffer.write_no_check(ptr, size);
	}

	return 0;
}

void LogWriterFile::service(LogFileBuffer &buffer, size_t min_write, bool call_fsync)
{
	if (buffer.fd() < 0) {
		return;
	}

	// At most the block up to the ring's end and then its wrapped part.
	for (int part = 0; part < 2; part++) {
		void *read_ptr;
		bool is_part;
		const size_t available = buffer.get_read_ptr(&read_ptr, &is_part);

		// Less than min_write waits, except at the ring's end or when draining. If a full log has
		// 1000 bytes up to the end and 3000 stored, those 1000 are written at once and the other
		// 2000 wait until 4096 are there.
		if (available >= min_write || is_part || (!buffer._should_run.load() && available > 0)) {
			ssize_t written = buffer.write_to_file(&_mtx, read_ptr, available, call_fsync);

			if (written < 0) {
				TAV_WARN("write failed errno:%i (%s), retrying", errno, strerror(errno));
				unlock();
				usleep(kWriteRetryUs);
				lock();
				written = buffer.write_to_file(&_mtx, read_ptr, available, call_fsync);
			}

			if (written < 0) {
				TAV_WARN("write failed (%i)", errno);
				// A second failure gives up this file alone: what is left in its ring is never
				// written, and later writes to it return 0 without storing anything.
				buffer._should_run.store(false);
				buffer._had_write_error = true;
				buffer.close_file();
				return;
			}

			// A short write leaves the rest for the next pass.
			buffer.mark_read((size_t)written);

			if (!buffer._should_run.load() && buffer.count() == 0) {
				buffer.close_file();
				return;
			}

			if (!is_part || (size_t)written < available) {
				return;
			}

		} else {
			if (available == 0 && !buffer._should_run.load()) {
				buffer.close_file();

			} else if (call_fsync) {
				buffer.fsync(&_mtx);
			}

			return;
		}
	}
}

void LogWriterFile::run()
{
	struct tcb_s *self = nxsched_self();
	_writer_pid.store(self != nullptr ? self->pid : -1);

	while (!_exit_thread.load()) {
		lock();

		// Wait until a file is open or the thread must end.
		while (!_exit_thread.load() && !_buffers[0]._should_run.load() && !_buffers[1]._should_run.load()
		       && _buffers[0].fd() < 0 && _buffers[1].fd() < 0) {
			pthread_cond_wait(&_cv, &_mtx);
		}

		unsigned loops_since_sync = 0;
		hrt_abstime last_sync = hrt_absolute_time();

		// _exit_thread is not tested in this loop, so open files are drained and closed before the
		// thread ends.
		while (true) {
			const hrt_abstime now = hrt_absolute_time();
			const bool call_fsync = ++loops_since_sync >= kFsyncLoops || now - last_sync > kFsyncInterval
						|| _want_fsync.load();

			if (call_fsync) {
				// Cleared before the writes, so a request made while service has the mutex
				// released is kept for the next pass.
				_want_fsync.store(false);
				loops_since_sync = 0;
				last_sync = now;
			}

			service(_buffers[(int)LogType::Mission], 1, call_fsync);
			service(_buffers[(int)LogType::Full], kMinWriteFull, call_fsync);

			if (_buffers[0].fd() < 0 && _buffers[1].fd() < 0) {
				break;
			}

			// Wait for more data (the logger task wakes the thread each loop).
			// A stopping buffer is handled again at once.
			if (_buffers[0]._should_run.load() || _buffers[1]._should_run.load()) {
				const bool stopping = (!_buffers[0]._should_run.load() && _buffers[0].fd() >= 0)
						      || (!_buffers[1]._should_run.load() && _buffers[1].fd() >= 0);

				// Waiting here with a draining file could stall it, as the signal sent by stop_log
				// may already have been used up.
				if (!stopping) {
					pthread_cond_wait(&_cv, &_mtx);
				}
			}
		}

		unlock();
	}
}

} // namespace logger
} // namespace tav

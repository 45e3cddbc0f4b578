// The log writer's front end. See log_writer.h.

#include "log_writer.h"

#include <tav_platform_common/log.h>

#include <new>

namespace tav
{
namespace logger
{

// Puts the file and streaming back-ends behind one object. The constructor makes the requested
// ones without throwing, init reports a failed allocation and starts the file thread, and start,
// stop and status calls then go to whichever back-ends exist. Writes go through two separate
// pointers that select_write_backend can blank, so a message can be aimed at one back-end while
// both stay started. The lock belongs to the file back-end and must be held around write_message.
LogWriter::LogWriter(Backend backend, size_t file_buffer_size) : _backend(backend)
{
	if (backend & BackendFile) {
		_log_writer_file = new (std::nothrow) LogWriterFile(file_buffer_size);

		if (_log_writer_file == nullptr) {
			TAV_ERR("LogWriterFile allocation failed");
		}

		_log_writer_file_for_write = _log_writer_file;
	}

	if (backend & BackendMavlink) {
		_log_writer_mavlink = new (std::nothrow) LogWriterMavlink();

		if (_log_writer_mavlink == nullptr) {
			TAV_ERR("LogWriterMavlink allocation failed");
		}

		_log_writer_mavlink_for_write = _log_writer_mavlink;
	}
}

LogWriter::~LogWriter()
{
	delete _log_writer_file;
	delete _log_writer_mavlink;
}

// The file thread starts last, so a failed mavlink init leaves no thread running. Without a file
// back-end there is no thread to start and the result is true.
bool LogWriter::init()
{
	if ((_backend & BackendFile) && _log_writer_file == nullptr) {
		return false;
	}

	if (_backend & BackendMavlink) {
		if (_log_writer_mavlink == nullptr) {
			return false;
		}

		if (!_log_writer_mavlink->init()) {
			TAV_ERR("mavlink init failed");
			return false;
		}
	}

	return _log_writer_file == nullptr || _log_writer_file->thread_start() == 0;
}

// Waits in the file back-end until the previous file of this type is closed and takes the lock
// there, so call it without holding the lock.
void LogWriter::start_log_file(LogType type, const char *filename)
{
	if (_log_writer_file) {
		_log_writer_file->start_log(type, filename);
	}
}

void LogWriter::stop_log_file(LogType type)
{
	if (_log_writer_file) {
		_log_writer_file->stop_log(type);
	}
}

void LogWriter::start_log_mavlink()
{
	if (_log_writer_mavlink) {
		_log_writer_mavlink->start_log();
	}
}

void LogWriter::stop_log_mavlink()
{
	if (_log_writer_mavlink) {
		_log_writer_mavlink->stop_log();
	}
}

void LogWriter::thread_stop()
{
	if (_log_writer_file) {
		_log_writer_file->thread_stop();
	}
}

bool LogWriter::is_started(LogType type) const
{
	return is_started(type, BackendAll);
}

// Streaming carries only the full log, so a mission query is answered by the file back-end alone.
bool LogWriter::is_started(LogType type, Backend query_backend) const
{
	if ((query_backend & BackendFile) && _log_writer_file && _log_writer_file->is_started(type)) {
		return true;
	}

	return (query_backend & BackendMavlink) && type == LogType::Full && _log_writer_mavlink
	       && _log_writer_mavlink->is_started();
}

int LogWriter::write_message(LogType type, const void *ptr, size_t size, uint64_t dropout_start)
{
	int ret_file = 0;

	if (_log_writer_file_for_write) {
		ret_file = _log_writer_file_for_write->write_message(type, ptr, size, dropout_start);
	}

	int ret_mavlink = 0;

	if (_log_writer_mavlink_for_write && type == LogType::Full) {
		ret_mavlink = _log_writer_mavlink_for_write->write_message(ptr, size);
	}

	// Streaming has been given the message even if the file had no room; when both fail, the
	// file's code is the one returned.
	return ret_file != 0 ? ret_file : ret_mavlink;
}

// Blanks the write pointers only, so files and streams stay started. A back-end that was never
// created stays null whatever is selected.
void LogWriter::select_write_backend(Backend sel)
{
	_log_writer_file_for_write = (sel & BackendFile) ? _log_writer_file : nullptr;
	_log_writer_mavlink_for_write = (sel & BackendMavlink) ? _log_writer_mavlink : nullptr;
}

void LogWriter::set_need_reliable_transfer(bool need, bool mavlink_too)
{
	if (_log_writer_file) {
		_log_writer_file->set_need_reliable_transfer(need);
	}

	if (_log_writer_mavlink) {
		_log_writer_mavlink->set_need_reliable_transfer(need && mavlink_too);
	}
}

bool LogWriter::need_reliable_transfer() const
{
	// With a file back-end its flag alone answers; the streaming flag counts only without one.
	return _log_writer_file != nullptr ? _log_writer_file->need_reliable_transfer()
	       : (_log_writer_mavlink != nullptr && _log_writer_mavlink->need_reliable_transfer());
}

void LogWriter::lock()
{
	if (_log_writer_file) {
		_log_writer_file->lock();
	}
}

void LogWriter::unlock()
{
	if (_log_writer_file) {
		_log_writer_file->unlock();
	}
}

void LogWriter::notify()
{
	if (_log_writer_file) {
		_log_writer_file->notify();
	}
}

size_t LogWriter::get_total_written_file(LogType type) const
{
	return _log_writer_file ? _log_writer_file->get_total_written(type) : 0;
}

size_t LogWriter::get_buffer_size_file(LogType type) const
{
	return _log_writer_file ? _log_writer_file->get_buffer_size(type) : 0;
}

size_t LogWriter::get_buffer_fill_count_file(LogType type) const
{
	return _log_writer_file ? _log_writer_file->get_buffer_fill_count(type) : 0;
}

} // namespace logger
} // namespace tav

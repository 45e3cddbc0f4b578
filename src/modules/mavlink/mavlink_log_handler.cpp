// Log download for one link. See mavlink_log_handler.h.

#include "mavlink_log_handler.h"

#include "mavlink_log_list.h"
#include "mavlink_main.h"

#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

namespace
{
// Bounds one pass by a nominal cost, not by real bytes: at 16 per entry a pass ends after 16384
// entries, at 100 per data message after 2622, if the port does not fill up earlier.
constexpr unsigned MAX_BYTES_PER_PASS = 0x3FFFF;
constexpr unsigned ENTRY_COST = 16;    // what one LOG_ENTRY counts against it
constexpr unsigned DATA_COST = 100;    // and one LOG_DATA
// Also the limit below which a file time is taken as coming from a clock that was never set.
constexpr time_t ONE_DAY_S = 86400;
constexpr time_t ONE_MINUTE_S = 60;
constexpr int MAX_ERASE_DEPTH = 4;     // directory levels below the log directory

bool is_dot_entry(const char *name)
{
	return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}
} // namespace

pthread_mutex_t MavlinkLogHandler::_list_mutex = PTHREAD_MUTEX_INITIALIZER;
unsigned MavlinkLogHandler::_list_holders{0};
uint16_t MavlinkLogHandler::_list_count{0};

MavlinkLogHandler::MavlinkLogHandler(Mavlink &mavlink) :
	_mavlink(mavlink)
{
}

MavlinkLogHandler::~MavlinkLogHandler()
{
	// The list descriptor is closed before the hold is given up, because giving up the last hold
	// deletes the file.
	close_log_file();
	close_list_file();
	release_list();
}

bool MavlinkLogHandler::for_this_system(uint8_t target_system) const
{
	return target_system == 0 || target_system == Mavlink::get_system_id();
}

void MavlinkLogHandler::handle_message(const mavlink_message_t *msg)
{
	switch (msg->msgid) {
	case MAVLINK_MSG_ID_LOG_REQUEST_LIST:
		handle_log_request_list(msg);
		break;

	case MAVLINK_MSG_ID_LOG_REQUEST_DATA:
		handle_log_request_data(msg);
		break;

	case MAVLINK_MSG_ID_LOG_ERASE:
		handle_log_request_erase(msg);
		break;

	case MAVLINK_MSG_ID_LOG_REQUEST_END:
		handle_log_request_end(msg);
		break;

	default:
		break;
	}
}

void MavlinkLogHandler::send()
{
	switch (_current_status) {
	case LogHandlerState::Listing:
		send_list();
		break;

	case LogHandlerState::SendingData:
		send_data();
		break;

	default:
		break;
	}
}

// ---- requests ----

void MavlinkLogHandler::handle_log_request_list(const mavlink_message_t *msg)
{
	mavlink_log_request_list_t request;
	mavlink_msg_log_request_list_decode(msg, &request);

	if (!for_this_system(request.target_system)) {
		return;
	}

	// Start 0 begins a new session: giving up the old hold first lets a sole holder rebuild the
	// list and pick up new logs. Any other start continues on the same list, so the ids already
	// reported keep their meaning.
	if (_current_status == LogHandlerState::Inactive || request.start == 0) {
		_close_and_unlink_files();
		_next_entry = 0;
		_last_entry = 0;
		take_list();
	}

	if (_log_count > 0) {
		const uint16_t last = (uint16_t)(_log_count - 1);
		// Both ends are clamped to the last id: with 10 logs, a request for 3 to 65535 sends 3 to
		// 9. If the start lies after the end, just the start entry is sent.
		_next_entry = request.start < last ? request.start : last;
		_last_entry = request.end < last ? request.end : last;
	}

	// Set even without logs, so that send_list() answers with its empty entry.
	_current_status = LogHandlerState::Listing;
}

void MavlinkLogHandler::handle_log_request_data(const mavlink_message_t *msg)
{
	mavlink_log_request_data_t request;
	mavlink_msg_log_request_data_decode(msg, &request);

	// An id is a line number of the list, so it means nothing before a list was taken.
	if (!for_this_system(request.target_system) || _current_status == LogHandlerState::Inactive
	    || request.id >= _log_count) {
		return;
	}

	// Stops a running listing or transfer first; if the log cannot be opened below, the handler
	// stays idle instead of going on with the old request.
	_current_status = LogHandlerState::Idle;

	// Further requests for the same log reuse the open file and skip the list lookup.
	if (request.id != _current_log_index || _current_log_filep < 0) {
		close_log_file();
		uint32_t date = 0;

		if (!_get_entry(request.id, _current_log_size, date, _current_log_filename, sizeof(_current_log_filename))) {
			TAV_WARN("log %u is not on the list", (unsigned)request.id);
			return;
		}

		_current_log_filep = tav_open(_current_log_filename, O_RDONLY);

		if (_current_log_filep < 0) {
			TAV_WARN("failed to open %s (%i)", _current_log_filename, errno);
			return;
		}

		_current_log_filep_pos = 0;
		_current_log_index = request.id;
	}

	_current_log_data_offset = request.ofs;

	// An offset at or past the end still leads to one LOG_DATA with count 0, which tells the peer
	// there is nothing more. Otherwise the count is cut to what is left: size 1000, offset 950 and
	// count 90 give 50 bytes.
	if (request.ofs >= _current_log_size) {
		_current_log_data_remaining = 0;

	} else {
		const uint32_t left = _current_log_size - request.ofs;
		_current_log_data_remaining = request.count < left ? request.count : left;
	}

	_current_status = LogHandlerState::SendingData;
}

void MavlinkLogHandler::handle_log_request_erase(const mavlink_message_t *msg)
{
	mavlink_log_erase_t request;
	mavlink_msg_log_erase_decode(msg, &request);

	if (!for_this_system(request.target_system)) {
		return;
	}

	// The open log and the list are closed before anything is deleted. The handler is inactive
	// afterwards, so data requests are ignored until a new list is requested.
	_close_and_unlink_files();
	delete_all(LOG_ROOT, 0);
}

void MavlinkLogHandler::handle_log_request_end(const mavlink_message_t *msg)
{
	mavlink_log_request_end_t request;
	mavlink_msg_log_request_end_decode(msg, &request);

	if (!for_this_system(request.target_system)) {
		return;
	}

	_close_and_unlink_files();
}

// ---- sending ----

unsigned MavlinkLogHandler::send_list()
{
	unsigned count = 0;

	// A message is only started when the port has room for a whole one. If it has not, the state
	// stays Listing and the next send() goes on at _next_entry.
	while (_current_status == LogHandlerState::Listing
	       && _mavlink.get_free_tx_buf() > MAVLINK_MSG_ID_LOG_ENTRY_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES
	       && count < MAX_BYTES_PER_PASS) {
		mavlink_log_entry_t entry{};

		if (_log_count == 0) {
			// No logs: one entry that says so.
			mavlink_msg_log_entry_send_struct(_mavlink.get_channel(), &entry);
			_current_status = LogHandlerState::Idle;
			break;
		}

		char path[PATH_LEN];
		uint32_t size = 0;
		uint32_t date = 0;

		// An entry that cannot be read ends the listing; the entries after it are not sent.
		if (!_get_entry(_next_entry, size, date, path, sizeof(path))) {
			_current_status = LogHandlerState::Idle;
			break;
		}

		entry.id = _next_entry;
		entry.num_logs = _log_count;
		entry.last_log_num = _last_entry;
		entry.time_utc = date;
		entry.size = size;
		mavlink_msg_log_entry_send_struct(_mavlink.get_channel(), &entry);
		count += ENTRY_COST;

		if (_next_entry >= _last_entry) {
			_current_status = LogHandlerState::Idle;
			break;
		}

		_next_entry++;
	}

	return count;
}

unsigned MavlinkLogHandler::send_data()
{
	unsigned count = 0;

	// Works like send_list(): the offset and the remaining count are members, so a transfer
	// stopped by a full port resumes in the next pass.
	while (_current_status == LogHandlerState::SendingData
	       && _mavlink.get_free_tx_buf() > MAVLINK_MSG_ID_LOG_DATA_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES
	       && count < MAX_BYTES_PER_PASS) {
		mavlink_log_data_t data{};
		const uint8_t want = _current_log_data_remaining < DATA_BYTES ? (uint8_t)_current_log_data_remaining : DATA_BYTES;
		// Taken before the read: a failed seek closes the log and forgets its id.
		data.id = _current_log_index;
		data.ofs = _current_log_data_offset;
		const unsigned got = _get_log_data(want, data.data);
		data.count = (uint8_t)got;
		mavlink_msg_log_data_send_struct(_mavlink.get_channel(), &data);
		count += DATA_COST;
		// The read never gives more than was wanted, and that is at most what remains, so the
		// subtraction cannot wrap.
		_current_log_data_offset += got;
		_current_log_data_remaining -= got;

		// A short message is the last one, whether the request was served or the read failed. A
		// request for 200 bytes goes out as 90, 90 and 20.
		if (got < DATA_BYTES || _current_log_data_remaining == 0) {
			_current_status = LogHandlerState::Idle;
		}
	}

	return count;
}

unsigned MavlinkLogHandler::_get_log_data(uint8_t len, uint8_t *buffer)
{
	if (_current_log_filep < 0 || len == 0) {
		return 0;
	}

	// Consecutive blocks need no seek, as each read already leaves the file at the next offset.
	if (_current_log_filep_pos != _current_log_data_offset) {
		if (tav_lseek(_current_log_filep, (off_t)_current_log_data_offset, SEEK_SET) < 0) {
			// Closing makes the next request for this log open it again, instead of using a
			// descriptor whose position is in doubt.
			close_log_file();
			return 0;
		}

		_current_log_filep_pos = _current_log_data_offset;
	}

	const ssize_t n = tav_read(_current_log_filep, buffer, len);

	if (n <= 0) {
		return 0;
	}

	_current_log_filep_pos += (uint32_t)n;
	return (unsigned)n;
}

// ---- the list ----

void MavlinkLogHandler::take_list()
{
	pthread_mutex_lock(&_list_mutex);

	// The list is built with the mutex held, so another link waits here and never takes a
	// half-written one. The caller must have given up its own hold before, or it would be counted
	// twice.
	if (_list_holders == 0) {
		_init_list_helper();
		_list_count = _log_count;

	} else {
		_current_log_filename[0] = '\0';
		_log_count = _list_count;
	}

	_list_holders++;
	_holds_list = true;
	pthread_mutex_unlock(&_list_mutex);
}

void MavlinkLogHandler::release_list()
{
	pthread_mutex_lock(&_list_mutex);

	// The flag lets the release be called repeatedly, with or without a hold: the shared count
	// drops once for each list taken.
	if (_holds_list) {
		_holds_list = false;
		_list_holders--;
	}

	// The last one deletes the files.
	if (_list_holders == 0) {
		// Also reached by a handler that held nothing while no other does, which clears list files
		// left on the card.
		tav_unlink(LIST_FILE_TMP);
		tav_unlink(LIST_FILE);
	}

	pthread_mutex_unlock(&_list_mutex);
}

// Writes the lines to the temporary file and renames it at the end, so the list appears under its
// final name only when complete. Without a log directory the count stays 0 and no list file
// exists.
void MavlinkLogHandler::_init_list_helper()
{
	_current_log_filename[0] = '\0';
	_log_count = 0;
	tav_unlink(LIST_FILE);

	tav_dir_t *dir = tav_opendir(LOG_ROOT);

	if (dir == nullptr) {
		return;   // no logs
	}

	const int list_fd = tav_open(LIST_FILE_TMP, O_WRONLY | O_CREAT | O_TRUNC, 0666);

	if (list_fd < 0) {
		TAV_ERR("opening %s failed (%i)", LIST_FILE_TMP, errno);
		tav_closedir(dir);
		return;
	}

	char path[PATH_LEN];

	for (tav_dirent_s *e = tav_readdir(dir); e != nullptr; e = tav_readdir(dir)) {
		// Logs are looked for one level down, in the directories below the log root; files
		// directly in the root are not listed.
		if (e->d_type != TAV_DTYPE_DIRECTORY || is_dot_entry(e->d_name) || !log_list::listable_name(e->d_name)) {
			continue;
		}

		const int n = snprintf(path, sizeof(path), "%s/%s", LOG_ROOT, e->d_name);

		if (n <= 0 || n >= (int)sizeof(path)) {
			continue;
		}

		time_t date = 0;

		if (_get_session_date(path, e->d_name, date)) {
			_scan_logs(list_fd, path, date);
		}
	}

	tav_closedir(dir);
	tav_close(list_fd);

	if (tav_rename(LIST_FILE_TMP, LIST_FILE) != 0) {
		TAV_ERR("renaming %s failed (%i)", LIST_FILE_TMP, errno);
		tav_unlink(LIST_FILE_TMP);
		// Without the list file no id could be resolved, so the count must not promise any.
		_log_count = 0;
	}
}

bool MavlinkLogHandler::_get_session_date(const char *path, const char *name, time_t &date)
{
	// More than four characters are needed, so a bare "sess" is no session.
	if (strlen(name) <= 4) {
		return false;
	}

	struct stat st;

	// A modification time within the first day of 1970 is not believed. The fallback then turns
	// sess012 into 12 * 86400 = 1036800; a directory with another name is left out altogether.
	if (tav_stat(path, &st) == 0 && st.st_mtime > ONE_DAY_S) {
		date = st.st_mtime;
		return true;
	}

	// A board without a real-time clock: the session number counts the days.
	unsigned session = 0;

	if (sscanf(name, "sess%u", &session) == 1) {
		date = (time_t)session * ONE_DAY_S;
		return true;
	}

	return false;
}

void MavlinkLogHandler::_scan_logs(int list_fd, const char *dir, time_t date)
{
	tav_dir_t *d = tav_opendir(dir);

	if (d == nullptr) {
		return;
	}

	char path[PATH_LEN];

	// Stops at 65534 logs, so the highest id is 65533 and none equals NO_LOG.
	for (tav_dirent_s *e = tav_readdir(d); e != nullptr && _log_count < NO_LOG - 1; e = tav_readdir(d)) {
		if (e->d_type != TAV_DTYPE_FILE || !log_list::listable_name(e->d_name)) {
			continue;
		}

		if (strstr(e->d_name, ".tavlog") == nullptr && strstr(e->d_name, ".ulg") == nullptr) {
			continue;
		}

		const int n = snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);

		if (n <= 0 || n >= (int)sizeof(path)) {
			continue;
		}

		// The size comes from the file's status, so an unreadable file is left out.
		struct stat st;

		if (tav_stat(path, &st) != 0) {
			continue;
		}

		time_t log_date = st.st_mtime > 0 ? st.st_mtime : date;

		// An example: in sess001 with the session date 86400, a file log004 without a time of its
		// own gets 86400 + 4 * 60 = 86640.
		if (log_date <= ONE_DAY_S) {
			unsigned number = 0;

			if (sscanf(e->d_name, "log%u", &number) != 1) {
				continue;
			}

			// The file's own time plus a minute per log number keeps the order.
			log_date += (time_t)number * ONE_MINUTE_S;
		}

		char line[LINE_LEN + 1];
		const int len = snprintf(line, sizeof(line), "%" PRIu32 " %" PRIu32 " %s\n", (uint32_t)log_date,
					 (uint32_t)st.st_size, path);

		// Counted only once the whole line is written, since the count and the line numbers must
		// agree for ids to work.
		if (len > 0 && len < (int)sizeof(line) && tav_write(list_fd, line, (size_t)len) == len) {
			_log_count++;
		}
	}

	tav_closedir(d);
}

// Asking for rising ids costs one pass over the file, since the descriptor, the line number and
// unread buffer bytes are kept between calls. Going back to an earlier id reads from the start
// again.
bool MavlinkLogHandler::_get_entry(int idx, uint32_t &size, uint32_t &date, char *filename, unsigned filename_len)
{
	if (idx < 0 || idx >= _log_count) {
		return false;
	}

	// Lines are read in order; an earlier one starts again from the top.
	if (_list_fd < 0 || idx < _list_next_line) {
		close_list_file();
		_list_fd = tav_open(LIST_FILE, O_RDONLY);

		if (_list_fd < 0) {
			return false;
		}
	}

	while (true) {
		// The next line into _line; a longer one is refused.
		unsigned len = 0;
		bool line_end = false;
		bool too_long = false;

		while (!line_end) {
			// The end of the file before the wanted line, or a line without its newline, ends up
			// here as a failure. Closing the list makes the next call start from the top.
			if (_list_buf_pos >= _list_buf_len) {
				const ssize_t n = tav_read(_list_fd, _list_buf, sizeof(_list_buf));

				if (n <= 0) {
					close_list_file();
					return false;
				}

				_list_buf_len = (uint8_t)n;
				_list_buf_pos = 0;
			}

			const char c = (char)_list_buf[_list_buf_pos++];

			if (c == '\n') {
				line_end = true;

			} else if (len < LINE_LEN) {
				_line[len++] = c;

			} else {
				// The rest of a long line is still read up to its newline, so the following line
				// starts at the right place.
				too_long = true;
			}
		}

		_line[len] = '\0';
		// Counted before the line is judged, so a refused line still uses up its id and later ids
		// do not shift.
		const uint16_t line_number = _list_next_line++;

		if (line_number < idx) {
			continue;
		}

		if (too_long || !log_list::parse_line(_line, date, size, filename, filename_len)) {
			TAV_WARN("log list entry %d refused", idx);
			return false;
		}

		return true;
	}
}

void MavlinkLogHandler::close_log_file()
{
	if (_current_log_filep >= 0) {
		tav_close(_current_log_filep);
		_current_log_filep = -1;
	}

	// Forgetting the id keeps a later request from taking the closed log for the current one.
	_current_log_index = NO_LOG;
}

void MavlinkLogHandler::close_list_file()
{
	if (_list_fd >= 0) {
		tav_close(_list_fd);
		_list_fd = -1;
	}

	// The line number and the buffer must be reset together with the descriptor: bytes left from
	// the old position would otherwise be read as the start of the reopened file.
	_list_next_line = 0;
	_list_buf_len = 0;
	_list_buf_pos = 0;
}

void MavlinkLogHandler::_close_and_unlink_files()
{
	close_log_file();
	close_list_file();
	release_list();
	_current_status = LogHandlerState::Inactive;
}

// Empties a directory depth first, since a directory can only be removed once it has no entries.
// The starting directory itself stays.
void MavlinkLogHandler::delete_all(const char *dir, int depth)
{
	tav_dir_t *d = tav_opendir(dir);

	if (d == nullptr) {
		return;
	}

	char path[PATH_LEN];

	// Only the card's own files and directories are listed: links lead nowhere.
	for (tav_dirent_s *e = tav_readdir(d); e != nullptr; e = tav_readdir(d)) {
		if (is_dot_entry(e->d_name)) {
			continue;
		}

		const int n = snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);

		// A cut-off path could name a different entry, so it is skipped rather than deleted.
		if (n <= 0 || n >= (int)sizeof(path)) {
			continue;
		}

		if (e->d_type == TAV_DTYPE_DIRECTORY) {
			// Directories starting with a dot and those more than four levels down are kept. Their
			// parent then is not empty, so its removal fails and is only logged.
			if (e->d_name[0] == '.' || depth >= MAX_ERASE_DEPTH) {
				continue;
			}

			delete_all(path, depth + 1);

			if (tav_rmdir(path) != 0) {
				TAV_WARN("failed to remove %s (%i)", path, errno);
			}

		} else if (e->d_type == TAV_DTYPE_FILE) {
			if (tav_unlink(path) != 0) {
				TAV_WARN("failed to delete %s (%i)", path, errno);
			}
		}
	}

	tav_closedir(d);
}

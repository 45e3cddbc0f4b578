// Log download for one link: lists the flight logs on the SD card (LOG_REQUEST_LIST →
// LOG_ENTRY), sends a log's bytes on request (LOG_REQUEST_DATA → LOG_DATA), erases all
// logs (LOG_REQUEST_ERASE) and ends a session (LOG_REQUEST_END). The list is kept in a
// text file on the card, one line per log: "<date> <size> <path>"; the line number is
// the log's id. Runs in the link's receive thread only.
#pragma once

#include "mavlink_bridge.h"
#include "mavlink_log_list.h"

#include <pthread.h>
#include <stdint.h>
#include <time.h>

class Mavlink;

class MavlinkLogHandler
{
public:
	enum class LogHandlerState : uint8_t { Inactive = 0, Idle = 1, Listing = 2, SendingData = 3 };

	static constexpr const char *LOG_ROOT = log_list::LOG_ROOT;
	static constexpr const char *LIST_FILE = "/fs/microsd/logdata.txt";
	static constexpr const char *LIST_FILE_TMP = "/fs/microsd/$log$.txt";
	static constexpr unsigned PATH_LEN = 128;
	static constexpr unsigned LINE_LEN = 160;
	static constexpr uint8_t DATA_BYTES = MAVLINK_MSG_LOG_DATA_FIELD_DATA_LEN;   // 90
	static constexpr uint16_t NO_LOG = 0xFFFF;

	explicit MavlinkLogHandler(Mavlink &mavlink);
	~MavlinkLogHandler();
	MavlinkLogHandler(const MavlinkLogHandler &) = delete;
	MavlinkLogHandler &operator=(const MavlinkLogHandler &) = delete;

	void handle_message(const mavlink_message_t *msg);
	// Sends list entries or log data while the port has room.
	void send();
	// Closes the open log and deletes the list files; the handler becomes inactive.
	void _close_and_unlink_files();

	LogHandlerState state() const { return _current_status; }

private:
	void handle_log_request_list(const mavlink_message_t *msg);
	void handle_log_request_data(const mavlink_message_t *msg);
	void handle_log_request_erase(const mavlink_message_t *msg);
	void handle_log_request_end(const mavlink_message_t *msg);
	bool for_this_system(uint8_t target_system) const;

	unsigned send_list();
	unsigned send_data();

	// The list file is the card's one for every link: a handler builds a new one only
	// when no other holds the current one, else it takes that one.
	void take_list();
	void release_list();
	void _init_list_helper();
	bool _get_session_date(const char *path, const char *name, time_t &date);
	void _scan_logs(int list_fd, const char *dir, time_t date);
	// Line `idx` of the list: date, size and path (a path inside the log directory).
	bool _get_entry(int idx, uint32_t &size, uint32_t &date, char *filename, unsigned filename_len);
	// Up to len bytes of the open log at the current offset; 0 on a failure.
	unsigned _get_log_data(uint8_t len, uint8_t *buffer);
	void close_log_file();
	void close_list_file();
	static void delete_all(const char *dir, int depth);

	Mavlink &_mavlink;
	LogHandlerState _current_status{LogHandlerState::Inactive};
	uint16_t _next_entry{0};
	uint16_t _last_entry{0};
	uint16_t _log_count{0};
	uint16_t _current_log_index{NO_LOG};
	uint32_t _current_log_size{0};
	uint32_t _current_log_data_offset{0};
	uint32_t _current_log_data_remaining{0};
	int _current_log_filep{-1};
	uint32_t _current_log_filep_pos{0};
	char _current_log_filename[PATH_LEN] {};

	// The list file, read line by line: its descriptor, the next line's number and a
	// read buffer.
	int _list_fd{-1};
	uint16_t _list_next_line{0};
	uint8_t _list_buf[64] {};
	uint8_t _list_buf_len{0};
	uint8_t _list_buf_pos{0};
	char _line[LINE_LEN + 1] {};
	bool _holds_list{false};

	// Shared by the links' handlers, under _list_mutex: how many hold the list file and
	// how many logs it has.
	static pthread_mutex_t _list_mutex;
	static unsigned _list_holders;
	static uint16_t _list_count;
};

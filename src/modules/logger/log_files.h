#pragma once

// Where logs go on the SD card: the log time, session and date directories,
// file names, the free-space rules with the removal of old directories, and
// the link of the current full log for the crash-log command.

#include <uORB/uORB.h>

#include <stddef.h>
#include <stdint.h>
#include <time.h>

namespace tav
{
namespace logger
{

enum class LogType : int {
	Full = 0,
	Mission = 1,
	Count = 2,
};

static constexpr const char LOG_ROOT[2][24] = {"/fs/microsd/log", "/fs/microsd/mission_log"};
static constexpr size_t LOG_DIR_LEN = 64;

namespace util
{
// The time to name logs by: the GPS's UTC time when it has a fix, else the
// real-time clock; with boot_time the time the board started. False when
// neither is valid.
bool get_log_time(struct tm *tt, int utc_offset_sec, bool boot_time);

// Removes old log directories under `root` until at most max_dirs (0: any
// number) remain and the required space is free; sets sess_dir_index to the
// session number after the highest found (at least 100). 0, -1 when the card
// cannot be queried (logging goes on), 1 when it is too full to log.
int check_free_space(const char *root, int32_t max_dirs, orb_advert_t &mavlink_log_pub, int &sess_dir_index);

// Removes a directory with all it holds. 0 or -1.
int remove_directory(const char *path);

// Writes the path of the current full log, for the crash-log command. 0 or a
// negative errno.
int register_crash_log_file(const char *path);
} // namespace util

// The directory and file name of the current log of each type.
class LogFileNames
{
public:
	struct LogFileName {
		char log_dir[12] {};
		int sess_dir_index{1};
		char log_file_name[31] {};
		bool has_log_dir{false};
	};

	LogFileNames(bool name_by_time, bool replay) : _name_by_time(name_by_time), _replay(replay) {}

	// Makes the next file name of a type and puts the full path in `path`
	// (64 bytes). With notify (full log) the name is announced. 0 or -1.
	int get_log_file_name(LogType type, char *path, size_t size, bool notify, int utc_offset_sec,
			      orb_advert_t &mavlink_log_pub);

	LogFileName &name(LogType type) { return _names[(int)type]; }
	const LogFileName &name(LogType type) const { return _names[(int)type]; }

private:
	// Creates the directory for `tt` (a date directory) or the session
	// directory (tt null); its path goes to `path`. Length of the path, or -1.
	int create_log_dir(LogType type, const struct tm *tt, char *path, size_t size);

	LogFileName _names[2];
	const bool _name_by_time;
	const bool _replay;
};

} // namespace logger
} // namespace tav

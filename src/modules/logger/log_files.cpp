// Log directories, file names and free space. See log_files.h.

#include "log_files.h"

#include <drivers/drv_hrt.h>
#include <tav_platform_common/events.h>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/sensor_gps.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>

namespace tav
{
namespace logger
{
namespace util
{
namespace
{
// Picks where each log goes and keeps the card from filling up. get_log_file_name asks
// get_log_time for a usable clock, has create_log_dir make a date directory, or a session
// directory when there is no time, then tries names until tav_stat finds a free one.
// check_free_space scans a log root, removes one old directory and scans again until the limits
// hold. The directory, file name and session index of each log type stay in _names from one log to
// the next.
constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr time_t kFirstValidTime = 1234567890;   // 2009-02-13: earlier clocks are unset

// Result of one pass over a log root. highest_sess starts at 99 so that the next session number,
// highest plus one, is at least 100; lowest_sess is -1 until a session is found.
struct DirScan {
	int sess_count{0};
	int lowest_sess{-1};
	int highest_sess{99};
	int date_count{0};
	int oldest_date[3] {};
	char oldest_date_name[64] {};
};

// The first field that differs decides, year before month before day, so 2023-12-31 is older than
// 2024-01-01. Equal dates are not older, which keeps the one found first.
bool older(const int a[3], const int b[3])
{
	for (int i = 0; i < 3; i++) {
		if (a[i] != b[i]) {
			return a[i] < b[i];
		}
	}

	return false;
}

int scan_root(const char *root, DirScan *scan)
{
	tav_dir_t *dp = tav_opendir(root);

	if (dp == nullptr) {
		return -1;
	}

	struct tav_dirent_s *e;

	while ((e = tav_readdir(dp)) != nullptr) {
		if (e->d_type != TAV_DTYPE_DIRECTORY) {
			continue;
		}

		int n;
		int d[3];
		char end;

		// The trailing %c rejects longer names: sess101 converts one item and counts, sess101_old
		// converts two and is skipped.
		if (sscanf(e->d_name, "sess%d%c", &n, &end) == 1 && n >= 0) {
			scan->sess_count++;

			if (scan->lowest_sess < 0 || n < scan->lowest_sess) {
				scan->lowest_sess = n;
			}

			if (n > scan->highest_sess) {
				scan->highest_sess = n;
			}

		} else if (sscanf(e->d_name, "%d-%d-%d%c", &d[0], &d[1], &d[2], &end) == 3) {
			if (scan->date_count == 0 || older(d, scan->oldest_date)) {
				memcpy(scan->oldest_date, d, sizeof(d));
				snprintf(scan->oldest_date_name, sizeof(scan->oldest_date_name), "%s", e->d_name);
			}

			scan->date_count++;
		}
	}

	tav_closedir(dp);
	return 0;
}
} // namespace

bool get_log_time(struct tm *tt, int utc_offset_sec, bool boot_time)
{
	uORB::Subscription gps_sub{ORB_ID(vehicle_gps_position)};
	sensor_gps_s gps{};
	time_t utc = 0;
	bool valid = false;

	if (gps_sub.copy(&gps) && gps.fix_type >= 2 && gps.time_utc_usec >= (uint64_t)kFirstValidTime * 1000000ull) {
		utc = (time_t)(gps.time_utc_usec / 1000000ull);
		valid = true;
	}

	if (!valid) {
		timespec ts{};

		if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec <= kFirstValidTime - 1) {
			return false;
		}

		utc = ts.tv_sec;
	}

	// hrt_absolute_time counts microseconds since boot, so taking it off gives the start: 90 s
	// after boot, a clock of 12:01:30 becomes 12:00:00.
	if (boot_time) {
		utc -= (time_t)(hrt_absolute_time() / 1000000ull);
	}

	// Added before gmtime_r, which applies no time zone itself, so the fields come out shifted to
	// local time.
	utc += utc_offset_sec;
	return gmtime_r(&utc, tt) != nullptr;
}

// Works depth first, because rmdir takes only empty directories. The first failure ends the loop
// and leaves the directory in place, possibly with part of its content already gone.
int remove_directory(const char *path)
{
	tav_dir_t *dp = tav_opendir(path);

	if (dp == nullptr) {
		return -1;
	}

	int ret = 0;
	struct tav_dirent_s *e;

	while (ret == 0 && (e = tav_readdir(dp)) != nullptr) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
			continue;
		}

		char child[LOG_DIR_LEN * 2];

		if (snprintf(child, sizeof(child), "%s/%s", path, e->d_name) >= (int)sizeof(child)) {
			ret = -1;

		} else if (e->d_type == TAV_DTYPE_DIRECTORY) {
			ret = remove_directory(child);

		} else {
			ret = tav_unlink(child);
		}
	}

	tav_closedir(dp);
	return ret == 0 ? tav_rmdir(path) : -1;
}

// Each round measures the card afresh and removes at most one directory, so no more logs go than
// needed. It ends when both limits hold, no directory is left or a removal fails; the free space
// last measured then decides whether logging is refused.
int check_free_space(const char *root, int32_t max_dirs, orb_advert_t &mavlink_log_pub, int &sess_dir_index)
{
	const int32_t dirs_limit = max_dirs > 0 ? max_dirs : INT32_MAX;
	uint64_t free_bytes = 0;

	while (true) {
		struct statfs sf {};

		if (tav_statfs(root, &sf) != 0) {
			return -1;
		}

		DirScan scan;

		if (scan_root(root, &scan) != 0) {
			return -1;
		}

		sess_dir_index = scan.highest_sess + 1;
		free_bytes = (uint64_t)sf.f_bavail * (uint64_t)sf.f_bsize;
		const uint64_t total = (uint64_t)sf.f_blocks * (uint64_t)sf.f_bsize;
		// A tenth of the card, at most 300 MiB: a 1 GiB card needs about 102 MiB free, a 32 GiB
		// card 300 MiB.
		uint64_t required = total / 10;

		if (required > 300 * kMiB) {
			required = 300 * kMiB;
		}

		if (scan.sess_count + scan.date_count <= dirs_limit && free_bytes >= required) {
			break;
		}

		char path[LOG_DIR_LEN];
		int n;

		// The larger group gives up its oldest: with 3 sessions and 5 dates the oldest date goes,
		// with 4 of each the lowest session.
		if (scan.sess_count == 0 && scan.date_count == 0) {
			break;

		} else if (scan.sess_count == 0 || scan.sess_count < scan.date_count) {
			// Removed by the name found, whatever its digits' widths.
			n = snprintf(path, sizeof(path), "%s/%s", root, scan.oldest_date_name);

		} else {
			n = snprintf(path, sizeof(path), "%s/sess%03u", root, (unsigned)scan.lowest_sess);
		}

		if (n < 0 || n >= (int)sizeof(path)) {
			TAV_ERR("log path too long (%i)", n);
			break;
		}

		TAV_INFO("removing log directory %s to get more space (left=%u MiB)", path, (unsigned)(free_bytes / kMiB));

		if (remove_directory(path) != 0) {
			TAV_ERR("Failed to delete directory");
			break;
		}
	}

	if (free_bytes < 50 * kMiB) {
		const uint32_t free_mib = (uint32_t)(free_bytes / kMiB);
		mavlink_log_critical(&mavlink_log_pub, "[logger] Not logging; SD almost full: %u MiB\t", (unsigned)free_mib);
		events::send<uint32_t>(0x1F4E2A1, {events::LogLevel::Error, events::LogLevelInternal::Error},
				       "Not logging; SD almost full: {1} MiB", free_mib);
		return 1;
	}

	return 0;
}

int register_crash_log_file(const char *path)
{
	const size_t len = strlen(path) + 1;

	if (len >= LOG_DIR_LEN) {
		TAV_ERR("ULog file name too long (%s, %i>=%i)\n", path, (int)len, (int)LOG_DIR_LEN);
		return -EINVAL;
	}

	const int fd = tav_open("/fs/bbr3", O_WRONLY | O_CREAT | O_TRUNC, 0666);

	if (fd < 0) {
		return -errno;
	}

	const ssize_t written = tav_write(fd, path, len);
	// Saved before tav_close, which may overwrite errno. A short write sets no errno, hence EIO
	// for that case.
	const int err = errno;
	tav_close(fd);
	return written == (ssize_t)len ? 0 : (written < 0 ? -err : -EIO);
}

} // namespace util

// Without a time, the first call for a type searches for a session number not yet taken and later
// calls reuse that directory. Only one level is created, so the root must exist. The returned
// length tells get_log_file_name where to append the file name in the same buffer.
int LogFileNames::create_log_dir(LogType type, const struct tm *tt, char *path, size_t size)
{
	LogFileName &name = _names[(int)type];
	int n = snprintf(path, size, "%s/", LOG_ROOT[(int)type]);

	if (n < 0 || (size_t)n >= size) {
		TAV_ERR("log path too long");
		return -1;
	}

	const size_t root_len = (size_t)n;

	if (tt != nullptr) {
		strftime(name.log_dir, sizeof(name.log_dir), "%Y-%m-%d", tt);
		n = snprintf(path + root_len, size - root_len, "%s", name.log_dir);

		if (n < 0 || (size_t)n >= size - root_len) {
			TAV_ERR("log path too long");
			return -1;
		}

		if (tav_mkdir(path, S_IRWXU | S_IRWXG | S_IRWXO) != 0 && errno != EEXIST) {
			TAV_ERR("failed creating new dir: %s", path);
			return -1;
		}

		return (int)(root_len + (size_t)n);
	}

	if (!name.has_log_dir) {
		while (true) {
			snprintf(name.log_dir, sizeof(name.log_dir), "sess%03u", (unsigned)name.sess_dir_index);
			n = snprintf(path + root_len, size - root_len, "%s", name.log_dir);

			if (n < 0 || (size_t)n >= size - root_len) {
				TAV_ERR("log path too long");
				return -1;
			}

			if (tav_mkdir(path, S_IRWXU | S_IRWXG | S_IRWXO) == 0) {
				break;
			}

			if (errno != EEXIST) {
				TAV_ERR("failed creating new dir: %s (%i)", path, errno);
				return -1;
			}

			// A taken number moves on by one: if sess100 and sess101 exist, an index of 100 ends
			// at sess102.
			name.sess_dir_index++;
		}

		name.has_log_dir = true;
		return (int)(root_len + (size_t)n);
	}

	n = snprintf(path + root_len, size - root_len, "%s", name.log_dir);
	return (n < 0 || (size_t)n >= size - root_len) ? -1 : (int)(root_len + (size_t)n);
}

int LogFileNames::get_log_file_name(LogType type, char *path, size_t size, bool notify, int utc_offset_sec,
				    orb_advert_t &mavlink_log_pub)
{
	LogFileName &name = _names[(int)type];
	const char *suffix = _replay ? "_replayed" : "";
	struct tm tt {};
	const bool time_ok = _name_by_time && util::get_log_time(&tt, utc_offset_sec, false);
	const int dir_len = create_log_dir(type, time_ok ? &tt : nullptr, path, size);

	if (dir_len < 0) {
		return -1;
	}

	bool found = false;
	struct stat st {};

	if (time_ok) {
		char time_name[16];
		strftime(time_name, sizeof(time_name), "%H_%M_%S", &tt);

		// Two logs within one second: the later one gets a number rather
		// than replacing the earlier.
		for (unsigned i = 1; i < 100 && !found; i++) {
			// The first try has no number: 12_30_05.ulg, then 12_30_05_2.ulg and so on up to _99,
			// which with its terminating zero just fills these 4 bytes.
			char extra[4] = "";

			if (i > 1) {
				snprintf(extra, sizeof(extra), "_%u", i);
			}

			const int n = snprintf(name.log_file_name, sizeof(name.log_file_name), "%s%s%s.ulg%s", time_name, extra,
					       suffix, "");
			// Each try writes again from dir_len on, so the directory part stays intact. A
			// tav_stat that fails is taken to mean the name is free.
			found = n > 0 && (size_t)n < sizeof(name.log_file_name)
				&& snprintf(path + dir_len, size - (size_t)dir_len, "/%s", name.log_file_name) < (int)(size - (size_t)dir_len)
				&& tav_stat(path, &st) != 0;
		}

	} else {
		for (unsigned file_number = 100; file_number <= 999 && !found; file_number++) {
			snprintf(name.log_file_name, sizeof(name.log_file_name), "log%03u%s.ulg%s", file_number, suffix, "");
			found = snprintf(path + dir_len, size - (size_t)dir_len, "/%s", name.log_file_name) < (int)(size - (size_t)dir_len)
				&& tav_stat(path, &st) != 0;
		}
	}

	if (!found) {
		return -1;
	}

	if (notify) {
		mavlink_log_info(&mavlink_log_pub, "[logger] %s\t", path);
		const events::LogLevels levels{events::LogLevel::Info, events::LogLevelInternal::Info};

		if (time_ok) {
			unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
			// Read back from the stored names; in 12_30_05_2.ulg the scan stops after the seconds,
			// so the added number is not announced.
			sscanf(name.log_dir, "%u-%u-%u", &year, &month, &day);
			sscanf(name.log_file_name, "%u_%u_%u", &hour, &minute, &second);
			events::send<uint16_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t>(0x1125BEF, levels, "logging to {1}-{2}-{3} {4}:{5}:{6}",
					(uint16_t)year, (uint8_t)month, (uint8_t)day, (uint8_t)hour, (uint8_t)minute, (uint8_t)second);

		} else {
			unsigned session = 0, file = 0;
			sscanf(name.log_dir, "sess%u", &session);
			sscanf(name.log_file_name, "log%u", &file);
			events::send<uint16_t, uint16_t>(0x145335C, levels, "logging to sess{1}/log{2}", (uint16_t)session,
							 (uint16_t)file);
		}
	}

	return 0;
}

} // namespace logger
} // namespace tav

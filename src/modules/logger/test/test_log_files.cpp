// Log directories, file names and the free-space rules on the SD card model.

#include "log_files.h"
#include "logger_board.h"

#include <emulation/vfs/sdcard.h>
#include <tav_platform_common/posix.h>
#include <uORB/Publication.hpp>
#include <uORB/topics/sensor_gps.h>

#include <gtest/gtest.h>

#include <time.h>

using namespace tav::logger;
using logger_test::LoggerBoard;

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new LoggerBoard("logger_files"));

constexpr uint64_t kMiB = 1024 * 1024;

// Sets the board's real-time clock from a board work queue, because a call from the test's own
// thread would not be under the board's clocks.
void set_rtc(time_t t)
{
	LoggerBoard::on_board([t] {
		const timespec ts{t, 0};
		EXPECT_EQ(clock_settime(CLOCK_REALTIME, &ts), 0);
	});
}

std::string next_name(LogFileNames &names, LogType type, int utc_offset_s = 0)
{
	// Stays in place when get_log_file_name() returns an error, so the comparison in the test
	// fails with a readable value.
	std::string out = "<failed>";
	LoggerBoard::on_board([&] {
		orb_advert_t pub = nullptr;
		char path[LOG_DIR_LEN];

		if (names.get_log_file_name(type, path, sizeof(path), false, utc_offset_s, pub) == 0)
		{
			out = path;
		}
	});
	return out;
}

TEST(LoggerFiles, NumberedNamesCountUpWithinARunAndSessionsAcrossRuns)
{
	LoggerBoard::clear_card(1024 * kMiB);
	set_rtc(1000); // no valid time: numbered names even when asked for time names
	orb_advert_t pub = nullptr;
	int index = 0;
	ASSERT_EQ(tav_mkdir("/fs/microsd/log", 0777), 0);
	ASSERT_EQ(util::check_free_space(LOG_ROOT[0], 0, pub, index), 0);
	// With no session directory on the card, numbering starts at 100.
	EXPECT_EQ(index, 100);

	LogFileNames run1(true, false);
	// check_free_space() only reports the index; the caller has to store it for the log type
	// before asking for a name. Here it becomes sess100.
	run1.name(LogType::Full).sess_dir_index = index;
	EXPECT_EQ(next_name(run1, LogType::Full), "/fs/microsd/log/sess100/log100.ulg");
	// An existing file is what moves the number on, so an empty log100.ulg is enough to make the
	// next name log101.ulg.
	tav_close(tav_open("/fs/microsd/log/sess100/log100.ulg", O_WRONLY | O_CREAT, 0666));
	EXPECT_EQ(next_name(run1, LogType::Full), "/fs/microsd/log/sess100/log101.ulg");

	ASSERT_EQ(tav_mkdir("/fs/microsd/mission_log", 0777), 0);
	// No session index was stored for the mission type, and its directory comes out as sess001.
	// The file number starts at 100 there, untouched by the full log's count.
	EXPECT_EQ(next_name(run1, LogType::Mission), "/fs/microsd/mission_log/sess001/log100.ulg");

	// After a reboot the next session directory.
	ASSERT_EQ(util::check_free_space(LOG_ROOT[0], 0, pub, index), 0);
	// The call for run1's first name left sess100 on the card, so the next index is 100 + 1.
	EXPECT_EQ(index, 101);
	LogFileNames run2(false, true);
	run2.name(LogType::Full).sess_dir_index = index;
	// The second constructor argument is true for this run and shows up as the _replayed suffix.
	// File numbers start again at 100 in the new directory.
	EXPECT_EQ(next_name(run2, LogType::Full), "/fs/microsd/log/sess101/log100_replayed.ulg");
}

TEST(LoggerFiles, TimeNamesComeFromTheGpsOrTheClockAndNeverReplaceALog)
{
	LoggerBoard::clear_card(1024 * kMiB);
	ASSERT_EQ(tav_mkdir("/fs/microsd/log", 0777), 0);
	set_rtc(1700000000); // 2023-11-14 22:13:20 UTC
	LogFileNames names(true, false);
	EXPECT_EQ(next_name(names, LogType::Full), "/fs/microsd/log/2023-11-14/22_13_20.ulg");
	// The offset is in seconds: 90 * 60 = 5400 moves 22:13:20 to 23:43:20 on the same date.
	EXPECT_EQ(next_name(names, LogType::Full, 90 * 60), "/fs/microsd/log/2023-11-14/23_43_20.ulg");

	tav_close(tav_open("/fs/microsd/log/2023-11-14/22_13_20.ulg", O_WRONLY | O_CREAT, 0666));
	// The plain name is now taken, so a suffix that starts at 2 keeps the existing log.
	EXPECT_EQ(next_name(names, LogType::Full), "/fs/microsd/log/2023-11-14/22_13_20_2.ulg");

	// A GPS fix with a time wins over the clock; without a fix the clock counts.
	uORB::Publication<sensor_gps_s> gps_pub{ORB_ID(vehicle_gps_position)};
	sensor_gps_s gps{};
	gps.fix_type = 3;
	gps.time_utc_usec = 1600000000ull * 1000000ull; // 2020-09-13 12:26:40
	gps_pub.publish(gps);
	EXPECT_EQ(next_name(names, LogType::Full), "/fs/microsd/log/2020-09-13/12_26_40.ulg");
	gps.fix_type = 1;
	gps_pub.publish(gps);
	// The message still holds the 2020 time, but with fix_type 1 it does not count. The name ends
	// in _2 because the file created above is still on the card.
	EXPECT_EQ(next_name(names, LogType::Full), "/fs/microsd/log/2023-11-14/22_13_20_2.ulg");
}

TEST(LoggerFiles, OldDirectoriesGoInOrderUntilTheRulesHold)
{
	// dirs is what the card starts with, max_dirs the limit (0 for none), left the names that
	// remain, in card_list()'s sorted order, and sess_index the next session number.
	struct Case {
		const char *name;
		std::vector<std::string> dirs;
		int32_t max_dirs;
		std::vector<std::string> left;
		int sess_index;
	};
	// In the second case five directories must become three. Three dates outnumber two sessions,
	// so 2022-1-5 goes; at two against two the oldest session, sess007, goes. The highest session
	// left is 150, hence index 151. In the last case only sess100 counts towards the limit of one,
	// so nothing is removed.
	const Case cases[] = {
		{"at most three directories", {"sess100", "sess101", "sess102", "sess103", "sess104"}, 3, {"sess102", "sess103", "sess104"}, 105},
		{"dates first while there are more", {"sess007", "sess150", "2023-01-02", "2022-1-5", "2023-1-1"}, 3, {"2023-01-02", "2023-1-1", "sess150"}, 151},
		{"no limit", {"sess120", "2023-01-02"}, 0, {"2023-01-02", "sess120"}, 121},
		{"other names are not log directories", {"sess100", "notes", "sessX"}, 1, {"notes", "sess100", "sessX"}, 101},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LoggerBoard::clear_card(1024 * kMiB);

		for (const std::string &d : c.dirs) {
			// The 10-byte file means that removing a directory also has to remove its contents.
			LoggerBoard::put_dir("log/" + d, 10);
		}

		orb_advert_t pub = nullptr;
		int index = 0;
		EXPECT_EQ(util::check_free_space(LOG_ROOT[0], c.max_dirs, pub, index), 0);
		EXPECT_EQ(LoggerBoard::card_list("log"), c.left);
		EXPECT_EQ(index, c.sess_index);
	}
}

TEST(LoggerFiles, ShortSpaceRemovesTheOldestAndTooLittleStopsLogging)
{
	orb_advert_t pub = nullptr;
	int index = 0;

	// 10 % of the card must be free: the two oldest sessions go, and then
	// what is free is still below the minimum.
	LoggerBoard::clear_card(1024 * kMiB);
	LoggerBoard::put_dir("log/sess100", 10 * kMiB);
	LoggerBoard::put_dir("log/sess101", 10 * kMiB);
	LoggerBoard::put_dir("log/sess102", 40 * kMiB);
	LoggerBoard::put_dir("log/sess103", 200 * kMiB);
	emu::sd::set_free(15 * kMiB); // card of 275 MiB, 27.5 MiB needed
	// Drops earlier lines, so that the count of three below covers this one check.
	LoggerBoard::take_log();
	// 15 MiB is below 27.5, so sess100 goes and leaves 25; that is still short, so sess101 goes
	// and leaves 35. This meets the 10 % rule but not the 50 MiB minimum, hence the result 1.
	EXPECT_EQ(util::check_free_space(LOG_ROOT[0], 0, pub, index), 1);
	EXPECT_EQ(LoggerBoard::card_list("log"), (std::vector<std::string> {"sess102", "sess103"}));
	const std::vector<std::string> log = LoggerBoard::take_log();
	// An ASSERT, because the lines below index the vector and need three entries.
	ASSERT_EQ(log.size(), 3u);
	EXPECT_NE(log[0].find("removing log directory /fs/microsd/log/sess100 to get more space (left=15 MiB)"), std::string::npos);
	EXPECT_NE(log[1].find("removing log directory /fs/microsd/log/sess101 to get more space (left=25 MiB)"), std::string::npos);
	EXPECT_NE(log[2].find("[logger] Not logging; SD almost full: 35 MiB"), std::string::npos);

	// Below 50 MiB free with nothing left to remove: no logging at all.
	LoggerBoard::clear_card(40 * kMiB);
	tav_mkdir("/fs/microsd/log", 0777);
	LoggerBoard::take_log();
	EXPECT_EQ(util::check_free_space(LOG_ROOT[0], 0, pub, index), 1);
	EXPECT_TRUE(LoggerBoard::logged("[logger] Not logging; SD almost full: 40 MiB"));

	// Exactly the minimum is enough.
	emu::sd::set_free(50 * kMiB);
	EXPECT_EQ(util::check_free_space(LOG_ROOT[0], 0, pub, index), 0);

	// A full card.
	emu::sd::set_state(emu::sd::State::Full);
	EXPECT_EQ(util::check_free_space(LOG_ROOT[0], 0, pub, index), 1);
	// The state outlasts the check, so the card is put back before the next one.
	emu::sd::set_state(emu::sd::State::Present);

	// No card to ask: logging goes on.
	EXPECT_EQ(util::check_free_space("/fs/microsd/no_such_root", 0, pub, index), -1);
}

TEST(LoggerFiles, TheCurrentLogIsNamedForTheCrashLog)
{
	ASSERT_EQ(util::register_crash_log_file("/fs/microsd/log/sess100/log100.ulg"), 0);
	EXPECT_STREQ(LoggerBoard::card_file("/fs/bbr3").c_str(), "/fs/microsd/log/sess100/log100.ulg");

	// 16 + 48 = 64 characters, which is refused with -EINVAL.
	const std::string too_long = "/fs/microsd/log/" + std::string(48, 'x');
	EXPECT_EQ(util::register_crash_log_file(too_long.c_str()), -EINVAL);
	// Both paths begin with these 16 characters, so this holds whether the file keeps the earlier
	// path or a cut form of the long one.
	EXPECT_EQ(LoggerBoard::card_file("/fs/bbr3").substr(0, 16), "/fs/microsd/log/");
}

} // namespace

#pragma once

// A board booted in the test process on the simulated clock with the
// real-time clock at 1700000000 s (2023-11-14 22:13:20 UTC); its start-up
// script sets up the battery-backed files and mounts the card.

#include <tav_test/board_instance.h>
#include <systemlib/hardfault_log.h>

#include <emulation/board.h>
#include <emulation/clock.h>
#include <gtest/gtest.h>
#include <tav_platform_common/posix.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class CrashBoard : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// A ROM of its own: the battery-backed files and the card, nothing else.
		ASSERT_TRUE(_board.write_script("crash_test files\nmount -t vfat /dev/mmcsd0 /fs/microsd\n"));
		ASSERT_TRUE(_board.write_conf("rtc = fixed:1700000000\n"));
		_dir = _board.dir();
		boot();
	}

	void TearDown() override
	{
		_board.shutdown();
	}

	void boot()
	{
		ASSERT_EQ(_board.boot(true), 0);
		emu::console_read();
	}

	void reboot()
	{
		_board.shutdown();
		boot();
	}

	static std::string console(const std::string &line)
	{
		emu::console_write(line + "\n");
		emu::clock_settle();
		return emu::console_read();
	}

	// Runs a command that ends the boot; the exit status of the boot.
	static int crash(const std::string &line)
	{
		emu::console_write(line + "\n");
		emu::clock_settle();
		int status = -1;
		EXPECT_TRUE(emu::board_ended(&status)) << line;
		return status;
	}

	static crash_record_s record()
	{
		crash_record_s r {};
		const int fd = tav_open(HARDFAULT_PATH, O_RDONLY);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(tav_read(fd, &r, sizeof(r)), (ssize_t)sizeof(r));
		tav_close(fd);
		return r;
	}

	std::string card_file(const std::string &name)
	{
		std::ifstream in(_dir + "/sdcard/" + name);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	tav_test::BoardInstance _board{"crashdump"};
	std::string _dir;
};

/*
 * Boots a board before each test and shuts it down after it. The mount script and the clock
 * setting are written before the boot, and the battery-backed files are set up after it. Tests
 * then type commands on the simulated console and look at the card from the host side, through a
 * directory of the board instance.
 */
#pragma once

// A board booted in the test process with its card mounted and the
// battery-backed files set up, on the simulated clock with the real-time
// clock at 1700000000 s (2023-11-14 22:13:20 UTC).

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

class CardBoard : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(_board.write_script("mount -t vfat /dev/mmcsd0 /fs/microsd\n"));
		ASSERT_TRUE(_board.write_conf("rtc = fixed:1700000000\n"));
		_dir = _board.dir();
		ASSERT_EQ(_board.boot(true), 0);
		static const int sizes[] = HARDFAULT_BBSRAM_FILE_SIZES;
		ASSERT_EQ(stm32_bbsraminitialize(HARDFAULT_BBSRAM_DEVPATH, sizes), 5);
		// Drops the boot output, so the first console() call returns only its own text.
		emu::console_read();
	}

	void TearDown() override
	{
		_board.shutdown();
	}

	static std::string console(const std::string &line)
	{
		emu::console_write(line + "\n");
		emu::clock_settle();
		return emu::console_read();
	}

	std::string host_path(const std::string &card_name) const { return _dir + "/sdcard/" + card_name; }

	// A missing file reads as an empty string, so tests cannot tell it from an empty one.
	std::string card_file(const std::string &name) const
	{
		std::ifstream in(host_path(name), std::ios::binary);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	void put_card_file(const std::string &name, const std::string &bytes) const
	{
		const std::string path = host_path(name);
		// The name may contain directories, which must exist before the file is created.
		const std::string cmd = "mkdir -p \"$(dirname '" + path + "')\"";
		ASSERT_EQ(system(cmd.c_str()), 0);
		std::ofstream(path, std::ios::binary) << bytes;
	}

	tav_test::BoardInstance _board{"hardfault"};
	std::string _dir;
};

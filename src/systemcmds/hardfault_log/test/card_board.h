#pragma once

// A board booted in the test process with its card mounted and the
// battery-backed files set up, on the simulated clock with the real-time
// clock at 1700000000 s (2023-11-14 22:13:20 UTC).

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
		char tmpl[] = "/tmp/hardfault_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_dir = tmpl;
		const std::string romfs = _dir + "/romfs";
		const std::string cmd = "mkdir -p '" + romfs + "/init.d' && echo 'mount -t vfat /dev/mmcsd0 /fs/microsd' > '" +
					romfs + "/init.d/rcS'";
		ASSERT_EQ(system(cmd.c_str()), 0);
		std::ofstream(_dir + "/instance.conf") << "rtc = fixed:1700000000\n";
		emu::BoardOptions o;
		o.instance_dir = _dir;
		o.romfs_dir = romfs;
		o.clock = emu::BoardOptions::Clock::Simulated;
		ASSERT_EQ(emu::board_boot(o), 0);
		emu::clock_settle();
		static const int sizes[] = HARDFAULT_BBSRAM_FILE_SIZES;
		ASSERT_EQ(stm32_bbsraminitialize(HARDFAULT_BBSRAM_DEVPATH, sizes), 5);
		emu::console_read();
	}

	void TearDown() override
	{
		emu::board_shutdown();
		const std::string cmd = "rm -rf '" + _dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	static std::string console(const std::string &line)
	{
		emu::console_write(line + "\n");
		emu::clock_settle();
		return emu::console_read();
	}

	std::string host_path(const std::string &card_name) const { return _dir + "/sdcard/" + card_name; }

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
		const std::string cmd = "mkdir -p \"$(dirname '" + path + "')\"";
		ASSERT_EQ(system(cmd.c_str()), 0);
		std::ofstream(path, std::ios::binary) << bytes;
	}

	std::string _dir;
};

#pragma once

// A board booted in the test process on the simulated clock with the
// real-time clock at 1700000000 s (2023-11-14 22:13:20 UTC); its start-up
// script sets up the battery-backed files and mounts the card.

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
		char tmpl[] = "/tmp/crashdump_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_dir = tmpl;
		// A ROM of its own: the battery-backed files and the card, nothing else.
		const std::string romfs = _dir + "/romfs";
		const std::string cmd = "mkdir -p '" + romfs + "/init.d' && printf 'crash_test files\\n"
					"mount -t vfat /dev/mmcsd0 /fs/microsd\\n' > '" + romfs + "/init.d/rcS'";
		ASSERT_EQ(system(cmd.c_str()), 0);
		std::ofstream(_dir + "/instance.conf") << "rtc = fixed:1700000000\n";
		boot();
	}

	void TearDown() override
	{
		emu::board_shutdown();
		const std::string cmd = "rm -rf '" + _dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	void boot()
	{
		emu::BoardOptions o;
		o.instance_dir = _dir;
		o.romfs_dir = _dir + "/romfs";
		o.clock = emu::BoardOptions::Clock::Simulated;
		ASSERT_EQ(emu::board_boot(o), 0);
		emu::clock_settle();
		emu::console_read();
	}

	void reboot()
	{
		emu::board_shutdown();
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

	std::string _dir;
};

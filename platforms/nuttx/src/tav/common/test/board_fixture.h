#pragma once

// A bare board (no application start) booted in the test process on the
// simulated clock, in a fresh instance directory that goes with it.

#include <emulation/board.h>
#include <emulation/clock.h>
#include <tav_test/bare_board.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class BoardTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/tav_board_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_dir = tmpl;
		// The start-up script starts no module either.
		ASSERT_TRUE(tav_test::write_bare_romfs(_dir + "/romfs"));
		emu::BoardOptions o;
		o.instance_dir = _dir;
		o.romfs_dir = _dir + "/romfs";
		o.clock = emu::BoardOptions::Clock::Simulated;
		o.app_init = false;  // the tests start the services they test
		ASSERT_EQ(emu::board_boot(o), 0);
		emu::clock_settle();
		emu::console_read();
	}

	void TearDown() override
	{
		emu::board_shutdown();
		const std::string cmd = "rm -rf '" + _dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	// Runs a console line and returns what the console showed for it.
	static std::string console(const std::string &line)
	{
		emu::console_write(line + "\n");
		emu::clock_settle();
		return emu::console_read();
	}

	std::string _dir;
};

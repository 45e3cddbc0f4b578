#pragma once

// A bare board (no application start) booted in the test process on the
// simulated clock, in a fresh instance directory that goes with it.

#include <emulation/board.h>
#include <emulation/clock.h>
#include <tav_test/board_instance.h>

#include <gtest/gtest.h>

#include <string>

class BoardTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The start-up script starts no module either.
		ASSERT_TRUE(tav_test::write_bare_romfs(_board.romfs()));
		ASSERT_EQ(_board.boot(false), 0);   // the tests start the services they test
		_dir = _board.dir();
		emu::console_read();
	}

	void TearDown() override
	{
		_board.shutdown();
	}

	// Runs a console line and returns what the console showed for it.
	static std::string console(const std::string &line)
	{
		emu::console_write(line + "\n");
		emu::clock_settle();
		return emu::console_read();
	}

	tav_test::BoardInstance _board{"tav_board"};
	std::string _dir;
};

#pragma once

// A board in the test process for driver tests: booted on the simulated
// clock as a bare OS (a start-up script of its own, no application start),
// with the timer, parameters, the message bus and the work queues started.
// Register one per test program:
//	::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("rc_input"));

#include <drivers/drv_hrt.h>
#include <emulation/board.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>
#include <uORB/uORB.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tav_test
{

class BareBoard : public ::testing::Environment
{
public:
	// `name` names the temporary directory of the instance.
	explicit BareBoard(const std::string &name) : _name(name) {}

	void SetUp() override
	{
		std::string pattern = "/tmp/" + _name + "_board_XXXXXX";
		ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
		_dir = pattern;
		const std::string romfs = _dir + "/romfs";
		std::filesystem::create_directories(romfs + "/init.d");
		FILE *rcs = fopen((romfs + "/init.d/rcS").c_str(), "w");
		ASSERT_NE(rcs, nullptr);
		fputs("echo rcS done\n", rcs);
		fclose(rcs);

		emu::BoardOptions o;
		o.instance_dir = _dir + "/instance";
		o.romfs_dir = romfs;
		o.clock = emu::BoardOptions::Clock::Simulated;
		o.app_init = false; // a bare OS: the services below are started here
		ASSERT_EQ(emu::board_boot(o), 0);
		emu::clock_settle();
		hrt_init();
		param_init();
		ASSERT_EQ(uorb_start(), 0);
		ASSERT_EQ(tav::WorkQueueManagerStart(), 0);
		emu::clock_advance(1000);
		emu::console_read();
	}

	void TearDown() override
	{
		emu::board_shutdown();
		std::filesystem::remove_all(_dir);
	}

private:
	std::string _name;
	std::string _dir;
};

} // namespace tav_test

#pragma once

// A board for in-process tests of drivers and modules: booted once per test
// program on the simulated clock as a bare OS (a start-up script that only
// echoes), with the services such code needs started by hand: the timer,
// the parameters, the message bus and the work queues, and on request the
// publication of parameter changes. Tests type commands on its console
// (console_run). `name` names the temporary directory of the instance.
//	::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("rc_input"));

#include <drivers/drv_hrt.h>
#include <emulation/board.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <parameters/param_bus.h>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>
#include <uORB/uORB.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tav_test
{

// Writes a ROM file system whose start-up script only echoes "rcS done", so
// that a booted board starts no module; false if it cannot be written.
inline bool write_bare_romfs(const std::string &romfs)
{
	std::error_code ec;
	std::filesystem::create_directories(romfs + "/init.d", ec);
	FILE *rcs = fopen((romfs + "/init.d/rcS").c_str(), "w");

	if (rcs == nullptr) {
		return false;
	}

	fputs("echo rcS done\n", rcs);
	return fclose(rcs) == 0;
}

class BareBoard : public ::testing::Environment
{
public:
	explicit BareBoard(const std::string &name, bool publish_parameter_changes = false) :
		_publish_parameter_changes(publish_parameter_changes), _name(name) {}

	void SetUp() override
	{
		std::string dir = "/tmp/" + _name + "_board_XXXXXX";
		ASSERT_NE(mkdtemp(dir.data()), nullptr);
		_dir = dir;
		const std::string romfs = _dir + "/romfs";
		ASSERT_TRUE(write_bare_romfs(romfs));

		emu::BoardOptions o;
		o.instance_dir = _dir + "/instance";
		o.romfs_dir = romfs;
		o.clock = emu::BoardOptions::Clock::Simulated;
		o.app_init = false;
		ASSERT_EQ(emu::board_boot(o), 0);
		emu::clock_settle();
		hrt_init();
		param_init();
		ASSERT_EQ(uorb_start(), 0);

		if (_publish_parameter_changes) {
			param_bus_init();
		}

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
	const bool _publish_parameter_changes;
	const std::string _name;
	std::string _dir;
};

// Types `command` on the board's console and gives the board `run_us` of
// simulated time; returns what the console printed meanwhile.
inline std::string console_run(const std::string &command, uint64_t run_us)
{
	emu::console_read();
	emu::console_write(command + "\n");
	emu::clock_advance(run_us);
	return emu::console_read();
}

} // namespace tav_test

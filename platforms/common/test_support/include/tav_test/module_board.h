#pragma once

// A bare board for tests of modules: booted once per test program in the
// test process on the simulated clock, with the timer, the parameter store
// and its change notifications, the message bus and the work queues
// started. Commands are typed on the console; module log lines are kept.
//
//	::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("rc_update"));

#include <drivers/drv_hrt.h>
#include <emulation/board.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <parameters/param_bus.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>
#include <uORB/uORB.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace tav_test
{

class ModuleBoard : public ::testing::Environment
{
public:
	explicit ModuleBoard(const std::string &name) : _name(name) {}

	void SetUp() override
	{
		std::string tmpl = "/tmp/" + _name + "_board_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		_dir = tmpl;
		const std::string romfs = _dir + "/romfs";
		std::filesystem::create_directories(romfs + "/init.d");
		std::ofstream(romfs + "/init.d/rcS") << "echo rcS done\n";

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
		param_bus_init();
		ASSERT_EQ(tav::WorkQueueManagerStart(), 0);
		tav_log_set_publish_hook(record);
		emu::clock_advance(1000);
		emu::console_read();
	}

	void TearDown() override
	{
		tav_log_set_publish_hook(nullptr);
		emu::board_shutdown();
		std::filesystem::remove_all(_dir);
	}

	// Types a command on the console and gives the board `run_us` of
	// simulated time; returns what the console printed meanwhile.
	static std::string run(const std::string &command, uint64_t run_us = 50000)
	{
		emu::console_read();
		emu::console_write(command + "\n");
		emu::clock_advance(run_us);
		return emu::console_read();
	}

	// Module log lines ("[module] message") since the last call.
	static std::vector<std::string> take_log()
	{
		std::lock_guard<std::mutex> l(log().lock);
		std::vector<std::string> out;
		out.swap(log().lines);
		return out;
	}

private:
	struct Log {
		std::mutex lock;
		std::vector<std::string> lines;
	};

	static Log &log()
	{
		static Log l;
		return l;
	}

	static void record(int level, const char *text)
	{
		(void)level;
		std::lock_guard<std::mutex> l(log().lock);
		log().lines.push_back(text);
	}

	std::string _name;
	std::string _dir;
};

} // namespace tav_test

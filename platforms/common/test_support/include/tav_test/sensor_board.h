#pragma once

// A bare in-process board for sensor-driver tests: booted once per test
// program on the simulated clock with a start-up script of its own, with
// the message bus, parameters and work queues started. Commands go to its
// console; counters and records are read in process.
//
// Header-only; include it in one test source of a program linked with the
// firmware (tav_add_unit_test ... FIRMWARE).

#include <emulation/board.h>
#include <emulation/clock.h>
#include <drivers/drv_hrt.h>
#include <parameters/param.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/log_publication.h>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/uORB.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tav_test
{

class SensorBoardEnvironment : public ::testing::Environment
{
public:
	explicit SensorBoardEnvironment(const char *name) : _name(name) {}

	void SetUp() override
	{
		std::string pattern = "/tmp/" + _name + "_board_XXXXXX";
		std::vector<char> dir(pattern.begin(), pattern.end());
		dir.push_back('\0');
		ASSERT_NE(mkdtemp(dir.data()), nullptr);
		_dir = dir.data();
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
		o.app_init = false;   // a bare OS: the services below are started here
		ASSERT_EQ(emu::board_boot(o), 0);
		emu::clock_settle();
		hrt_init();
		param_init();
		ASSERT_EQ(uorb_start(), 0);
		tav_log_initialize();   // module lines also go to log_message, where tests read them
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

// Types a command on the console and gives the board `run_us` of simulated
// time; returns what the console printed meanwhile.
inline std::string run(const std::string &command, uint64_t run_us = 50000)
{
	emu::console_read();
	emu::console_write(command + "\n");
	emu::clock_advance(run_us);
	return emu::console_read();
}

// The events of a counter by its full name ("driver: what"); 0 when absent.
inline uint64_t counter(const std::string &name)
{
	struct Search {
		std::string prefix;
		uint64_t value;
	} search{name + ": ", 0};

	perf_iterate_all([](perf_counter_t handle, void *user) {
		Search &s = *static_cast<Search *>(user);
		char line[128];
		perf_print_counter_buffer(line, sizeof(line), handle);

		if (strncmp(line, s.prefix.c_str(), s.prefix.size()) == 0) {
			s.value = strtoull(line + s.prefix.size(), nullptr, 10);
		}
	}, &search);
	return search.value;
}

// Every record of one topic instance published since the last call, in
// order (the clock must move in steps shorter than the queue lasts).
template<typename T>
class TopicReader
{
public:
	explicit TopicReader(const orb_metadata *meta, uint8_t instance = 0) : _sub(meta, instance) { drain(); }

	void drain()
	{
		T r;

		while (_sub.update(&r)) {}
	}

	std::vector<T> take()
	{
		std::vector<T> out;
		T r;

		while (_sub.update(&r)) {
			out.push_back(r);
		}

		return out;
	}

	// Runs the board for `us` in steps of `step`, collecting the records.
	std::vector<T> collect(uint64_t us, uint64_t step)
	{
		std::vector<T> out;

		for (uint64_t t = 0; t < us; t += step) {
			emu::clock_advance(step);

			for (const T &r : take()) {
				out.push_back(r);
			}
		}

		return out;
	}

private:
	uORB::Subscription _sub;
};

} // namespace tav_test

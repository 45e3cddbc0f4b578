#pragma once

// Driving a module in-process from a test on the simulated clock: its shell
// command with words, its stop verb (which waits on the emulated clock), and
// publishing the records it reads.

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/manual_control_setpoint.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tav_test
{

using ModuleMain = int (*)(int argc, char *argv[]);

// Runs `name words...` through the module's entry.
inline int module_command(ModuleMain main_fn, const char *name, std::vector<std::string> words)
{
	words.insert(words.begin(), name);
	std::vector<char *> argv;

	for (std::string &w : words) {
		argv.push_back(w.data());
	}

	argv.push_back(nullptr);
	return main_fn(static_cast<int>(words.size()), argv.data());
}

// The stop verb polls on the emulated clock: it runs beside a clock that moves.
inline int module_stop(ModuleMain main_fn, const char *name)
{
	std::atomic<bool> done{false};
	int ret = 0;
	std::thread t([&] { ret = module_command(main_fn, name, {"stop"}); done = true; });

	while (!done) {
		emu::clock_advance(1000);
	}

	t.join();
	return ret;
}

// Publishes through one publication per topic for the whole program, as on
// the board. A stopped module that published the same topic took the
// topic's advertisement with it: it is advertised again then.
template<typename T>
void publish_record(const orb_metadata *meta, const T &record)
{
	static uORB::Publication<T> pub{meta};

	if (!uORB::Subscription(meta).advertised()) {
		pub.unadvertise();
	}

	ASSERT_TRUE(pub.publish(record));
}

// The pilot's sticks, as a manual control setpoint taken now (valid unless
// told otherwise).
inline void publish_sticks(float roll, float pitch, float yaw, float throttle, bool valid = true)
{
	manual_control_setpoint_s s{};
	s.timestamp = hrt_absolute_time();
	s.valid = valid;
	s.roll = roll;
	s.pitch = pitch;
	s.yaw = yaw;
	s.throttle = throttle;
	publish_record(ORB_ID(manual_control_setpoint), s);
}

// A fixture for the tests of one module: parameters at their defaults when
// each test begins, the module stopped when it ends; the clock moves by one
// step around each test.
template<class Module>
class ModuleFixture : public ::testing::Test
{
protected:
	ModuleFixture(ModuleMain main_fn, const char *name, uint64_t step_us) :
		_main(main_fn), _name(name), _step_us(step_us) {}

	void SetUp() override
	{
		param_reset_all();
		emu::clock_advance(_step_us);
	}

	void TearDown() override
	{
		if (Module::is_running()) {
			EXPECT_EQ(stop_command(), 0);
		}

		emu::clock_advance(_step_us);
	}

	int command(std::vector<std::string> words) { return module_command(_main, _name, std::move(words)); }
	int stop_command() { return module_stop(_main, _name); }

private:
	const ModuleMain _main;
	const char *const _name;
	const uint64_t _step_us;
};

} // namespace tav_test

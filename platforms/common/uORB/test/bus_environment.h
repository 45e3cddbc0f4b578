#pragma once

// The emulated board the bus tests run on: the simulated clock (time moves
// only when a test advances it), the timer on TIM3, and the started bus.
// Helpers run code in an emulated task or in interrupt context.

#include <emulation/chip/tim3.h>
#include <emulation/clock.h>
#include <emulation/task.h>

#include <drivers/drv_hrt.h>
#include <gtest/gtest.h>
#include <tav_platform_common/posix.h>
#include <tav_test/topic_bus.h>
#include <uORB/uORB.h>

#include <functional>

namespace bus_test
{

using BusEnvironment = tav_test::BusEnvironment;

// Runs `fn` in an emulated task; join() waits for its end.
class Task
{
public:
	Task(const char *name, std::function<void()> fn) : _fn(std::move(fn))
	{
		char arg[32];
		snprintf(arg, sizeof(arg), "%p", static_cast<void *>(this));
		char *const argv[] = {const_cast<char *>(name), arg, nullptr};
		_pid = emu::task_spawn(name, 100, 4096, &Task::entry, argv);
	}

	~Task() { join(); }

	bool started() const { return _pid >= 0; }

	void join()
	{
		if (_pid >= 0) {
			emu::task_join(_pid);
			_pid = -1;
		}
	}

private:
	static int entry(int argc, char *argv[])
	{
		// argv[0] is the task name; the object's address follows.
		void *self = nullptr;

		if (argc > 1 && sscanf(argv[1], "%p", &self) == 1) {
			static_cast<Task *>(self)->_fn();
		}

		return 0;
	}

	std::function<void()> _fn;
	int _pid{-1};
};

// Runs `fn` once in the timer interrupt, 100 us of simulated time from now.
inline void run_in_interrupt(std::function<void()> fn)
{
	struct Call {
		hrt_call entry{};
		std::function<void()> fn;
	} call;
	call.fn = std::move(fn);
	hrt_call_after(&call.entry, 100, [](void *arg) { static_cast<Call *>(arg)->fn(); }, &call);
	emu::clock_advance(1000);
	hrt_cancel(&call.entry);
}

} // namespace bus_test

#include <cstring>
#include <vector>

#include <uORB/topics/uORBTopics.hpp>

namespace bus_test
{

// A topic that no test of this process has used yet (nodes live until the
// process ends). The test topics (orb_*) and the debug_* topics are left for
// the tests that use their record types.
inline const struct orb_metadata *fresh_topic()
{
	static size_t next = 0;
	const struct orb_metadata *const *topics = orb_get_topics();

	while (next < ORB_TOPICS_COUNT) {
		const struct orb_metadata *meta = topics[next++];

		if (strncmp(meta->o_name, "orb_", 4) != 0 && strncmp(meta->o_name, "debug_", 6) != 0) {
			return meta;
		}
	}

	ADD_FAILURE() << "out of unused topics";
	return nullptr;
}

// A record of any topic as bytes; its 32-bit word after the time stamp is
// the value a test writes and reads back.
struct Record {
	explicit Record(const struct orb_metadata *meta, uint32_t value = 0) : bytes(meta->o_size) { set(value); }
	void set(uint32_t value) { memcpy(&bytes[8], &value, sizeof(value)); }
	uint32_t value() const
	{
		uint32_t v;
		memcpy(&v, &bytes[8], sizeof(v));
		return v;
	}
	void *data() { return bytes.data(); }
	std::vector<uint8_t> bytes;
};

} // namespace bus_test

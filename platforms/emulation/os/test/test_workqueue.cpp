// Kernel work queues on the simulated clock: due-time order, delays in ticks,
// re-queueing, cancelling, workers that queue themselves again.
#include <emulation/clock.h>
#include <gtest/gtest.h>
#include <nuttx/clock.h>
#include <nuttx/wqueue.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace
{
// The tests queue work, move the simulated clock forward and compare what ran, and when, with an
// exact list. worker() and periodic() append a letter and the emulated time in µs to g_runs, which
// the tests read once the clock call has returned. The fixture empties the list and puts the clock
// on a tick boundary, so a delay of n ticks comes out as n * 1000 µs after the start.
std::vector<std::pair<char, uint64_t>> g_runs;

void worker(void *arg)
{
	// The argument is no pointer: the tests pass a character cast to void *, and this takes it
	// back.
	g_runs.push_back({(char)(intptr_t)arg, emu::now_us()});
}

class WorkQueue : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Simulated from the first test on: the queue threads then live on.
		if (!emu::clock_simulated()) {
			ASSERT_TRUE(emu::clock_configure(true));
		}

		g_runs.clear();
		// Start on a tick boundary.
		_t0 = (emu::now_us() / USEC_PER_TICK + 1) * USEC_PER_TICK;
		emu::clock_run_until(_t0);
	}

	// The first tick boundary after the clock's value at set-up: 12345 gives 13000, and an exact
	// 12000 also moves on to 13000.
	uint64_t _t0{0};
};

TEST_F(WorkQueue, RunsInOrderOfDueTick)
{
	for (int qid : {HPWORK, LPWORK}) {
		g_runs.clear();
		// Read again for each queue, since the first pass moved the clock on by 10000 µs, which
		// keeps it on a boundary.
		uint64_t t0 = emu::now_us();
		work_s a{}, b{}, c{};
		ASSERT_EQ(work_queue(qid, &a, worker, (void *)'a', 5), 0);
		ASSERT_EQ(work_queue(qid, &b, worker, (void *)'b', 2), 0);
		ASSERT_EQ(work_queue(qid, &c, worker, (void *)'c', 2), 0);
		emu::clock_advance(10000);
		std::vector<std::pair<char, uint64_t>> want = {{'b', t0 + 2000}, {'c', t0 + 2000}, {'a', t0 + 5000}};
		EXPECT_EQ(g_runs, want) << "queue " << qid;
		EXPECT_TRUE(work_available(&a));
	}
}

TEST_F(WorkQueue, QueueingAQueuedItemUsesTheNewDelay)
{
	work_s a{};
	work_queue(LPWORK, &a, worker, (void *)'a', 50);
	emu::clock_advance(1000);
	// Queued at _t0 + 1000 with 3 ticks, so due at _t0 + 4000. The run then goes past _t0 + 50000,
	// where a left-over first entry would show up.
	work_queue(LPWORK, &a, worker, (void *)'A', 3);
	emu::clock_advance(100000);
	std::vector<std::pair<char, uint64_t>> want = {{'A', _t0 + 4000}};
	EXPECT_EQ(g_runs, want);
}

TEST_F(WorkQueue, CancelledWorkDoesNotRun)
{
	work_s a{};
	work_queue(HPWORK, &a, worker, (void *)'a', 3);
	EXPECT_FALSE(work_available(&a));
	EXPECT_EQ(work_cancel(HPWORK, &a), 0);
	EXPECT_EQ(work_cancel(HPWORK, &a), -ENOENT);
	EXPECT_TRUE(work_available(&a));
	emu::clock_advance(10000);
	EXPECT_TRUE(g_runs.empty());
}

work_s g_periodic;
int g_periodic_runs;

void periodic(void *)
{
	g_runs.push_back({'p', emu::now_us()});

	// Counted before the test, so runs 1 and 2 queue the item again and run 3 ends the chain.
	if (++g_periodic_runs < 3) {
		work_queue(HPWORK, &g_periodic, periodic, nullptr, 10);
	}
}

TEST_F(WorkQueue, WorkerMayQueueItselfAgain)
{
	g_periodic_runs = 0;
	work_queue(HPWORK, &g_periodic, periodic, nullptr, 10);
	emu::clock_advance(100000);
	std::vector<std::pair<char, uint64_t>> want = {{'p', _t0 + 10000}, {'p', _t0 + 20000}, {'p', _t0 + 30000}};
	EXPECT_EQ(g_runs, want);
}

TEST_F(WorkQueue, BadArgumentsAreRefused)
{
	work_s a{};
	EXPECT_EQ(work_queue(7, &a, worker, nullptr, 0), -EINVAL);
	EXPECT_EQ(work_queue(HPWORK, &a, nullptr, nullptr, 0), -EINVAL);
	EXPECT_EQ(work_cancel(-1, &a), -EINVAL);
}
} // namespace

// The simulated clock: sleeps, timed waits and clock events move in
// deterministic steps; interrupt handlers run on the interrupt thread.
#include <emulation/clock.h>
#include <emulation/irq.h>
#include <emulation/task.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{
class SimulatedClock : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE(emu::clock_configure(true)); }
	void TearDown() override { emu::clock_configure(false); }

	static int spawn(int (*entry)(int, char **))
	{
		char name[] = "t";
		char *argv[] = {name, nullptr};
		return emu::task_spawn("t", 100, 2048, entry, argv);
	}
};

std::vector<uint64_t> g_times;

int sleeper(int, char **)
{
	usleep(1000);
	g_times.push_back(emu::now_us());
	struct timespec ts{0, 2500000};
	nanosleep(&ts, nullptr);
	g_times.push_back(emu::now_us());
	sleep(1);
	g_times.push_back(emu::now_us());
	return 7;
}

TEST_F(SimulatedClock, SleepsEndExactlyAtTheirDeadline)
{
	g_times.clear();
	int pid = spawn(sleeper);
	ASSERT_GT(pid, 0);
	EXPECT_EQ(emu::clock_advance(500), 500u);
	EXPECT_TRUE(g_times.empty());
	EXPECT_EQ(emu::clock_advance(2000000), 2000500u);
	EXPECT_EQ(emu::task_join(pid), 7);
	EXPECT_EQ(g_times, (std::vector<uint64_t> {1000, 3500, 1003500}));
}

sem_t g_sem;
int g_wait_result;
int g_wait_errno;
uint64_t g_woke_at;

int timed_waiter(int, char **)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	ts.tv_nsec += 500000000;

	if (ts.tv_nsec >= 1000000000) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000;
	}

	g_wait_result = sem_timedwait(&g_sem, &ts);
	g_wait_errno = errno;
	g_woke_at = emu::now_us();
	return 0;
}

TEST_F(SimulatedClock, SemaphoreTimeoutFollowsTheSimulatedClock)
{
	sem_init(&g_sem, 0, 0);
	g_woke_at = 0;
	int pid = spawn(timed_waiter);
	emu::clock_advance(499999);
	EXPECT_EQ(g_woke_at, 0u);
	emu::clock_advance(10);
	EXPECT_EQ(emu::task_join(pid), 0);
	EXPECT_EQ(g_wait_result, -1);
	EXPECT_EQ(g_wait_errno, ETIMEDOUT);
	EXPECT_EQ(g_woke_at, 500000u);
}

TEST_F(SimulatedClock, PostedSemaphoreWakesBeforeTheTimeout)
{
	sem_init(&g_sem, 0, 0);
	g_woke_at = 0;
	int pid = spawn(timed_waiter);
	emu::clock_advance(1000);
	sem_post(&g_sem);
	emu::clock_settle();
	EXPECT_EQ(emu::task_join(pid), 0);
	EXPECT_EQ(g_wait_result, 0);
	EXPECT_EQ(g_woke_at, 1000u);
}

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cond;
int g_cond_result;

int cond_waiter(int, char **)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	ts.tv_sec += 2;
	pthread_mutex_lock(&g_mutex);
	g_cond_result = pthread_cond_timedwait(&g_cond, &g_mutex, &ts);
	g_woke_at = emu::now_us();
	pthread_mutex_unlock(&g_mutex);
	return 0;
}

TEST_F(SimulatedClock, ConditionTimeoutOnTheMonotonicClock)
{
	pthread_condattr_t a;
	pthread_condattr_init(&a);
	pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
	pthread_cond_init(&g_cond, &a);
	int pid = spawn(cond_waiter);
	emu::clock_advance(3000000);
	EXPECT_EQ(emu::task_join(pid), 0);
	EXPECT_EQ(g_cond_result, ETIMEDOUT);
	EXPECT_EQ(g_woke_at, 2000000u);
}

struct Fired {
	int id;
	uint64_t at;
	bool in_irq;
};
std::vector<Fired> g_fired;

void record(void *arg)
{
	g_fired.push_back(Fired{(int)(intptr_t)arg, emu::now_us(), up_interrupt_context()});
}

TEST_F(SimulatedClock, ClockEventsFireInTimeOrderOnTheInterruptThread)
{
	g_fired.clear();
	emu::ClockEvent a, b, c, d;
	emu::clock_schedule(&a, 300, record, (void *)1);
	emu::clock_schedule(&b, 100, record, (void *)2);
	emu::clock_schedule(&c, 200, record, (void *)3);
	emu::clock_schedule(&d, 200, record, (void *)4); // same time: in scheduling order
	emu::clock_advance(250);
	ASSERT_EQ(g_fired.size(), 3u);
	emu::clock_cancel(&a);
	emu::clock_advance(1000);
	ASSERT_EQ(g_fired.size(), 3u);
	EXPECT_EQ(g_fired[0].id, 2);
	EXPECT_EQ(g_fired[0].at, 100u);
	EXPECT_EQ(g_fired[1].id, 3);
	EXPECT_EQ(g_fired[2].id, 4);
	EXPECT_EQ(g_fired[2].at, 200u);

	for (const Fired &f : g_fired) {
		EXPECT_TRUE(f.in_irq);
	}

	EXPECT_FALSE(up_interrupt_context());
}

// A task that masks interrupts and then sleeps lets interrupts run while it sleeps.
std::vector<int> g_order;

void handler_event(void *) { g_order.push_back(2); }

int masked_sleeper(int, char **)
{
	irqstate_t f = up_irq_save();
	g_order.push_back(1);
	usleep(1000);
	g_order.push_back(3);
	up_irq_restore(f);
	return 0;
}

TEST_F(SimulatedClock, BlockingWhileMaskedReleasesTheMask)
{
	g_order.clear();
	emu::ClockEvent ev;
	emu::clock_schedule(&ev, emu::now_us() + 500, handler_event, nullptr);
	int pid = spawn(masked_sleeper);
	emu::clock_advance(2000);
	EXPECT_EQ(emu::task_join(pid), 0);
	EXPECT_EQ(g_order, (std::vector<int> {1, 2, 3}));
}

std::vector<int> g_irqs;

int isr(int irq, void *, void *arg)
{
	g_irqs.push_back(irq * 100 + (int)(intptr_t)arg + (up_interrupt_context() ? 1000 : 0));
	return 0;
}

TEST_F(SimulatedClock, PendingInterruptsRunInVectorOrderWhenEnabled)
{
	g_irqs.clear();
	irq_attach(40, isr, (void *)1);
	irq_attach(30, isr, (void *)2);
	up_enable_irq(40);
	irqstate_t f = up_irq_save();
	emu::raise_irq(40);
	emu::raise_irq(30); // attached but not enabled: stays pending
	up_irq_restore(f);
	emu::clock_settle();
	EXPECT_EQ(g_irqs, (std::vector<int> {5001}));
	up_enable_irq(30);
	emu::clock_settle();
	EXPECT_EQ(g_irqs, (std::vector<int> {5001, 4002}));
	up_disable_irq(30);
	up_disable_irq(40);
}

std::vector<int> g_ran;
int g_rearm = 0;

int record_irq(int irq, void *, void *)
{
	g_ran.push_back(irq);

	// A handler that raises its own vector again runs once more afterwards.
	if (g_rearm > 0) {
		g_rearm--;
		emu::raise_irq(irq);
	}

	return 0;
}

// Each step changes vectors while interrupts are masked, then lets the
// interrupt thread run; the handlers that ran, in order, are checked. The
// vectors lie in different 64-vector words so the lowest-first choice is
// tested across them. A vector counted as ready when it is not would keep the
// clock from settling; one not counted when it is would not run.
TEST_F(SimulatedClock, PendingVectorsAreTrackedThroughEveryChange)
{
	enum Op { Attach, Detach, Enable, Disable, Raise };
	struct Step {
		const char *what;
		std::vector<std::pair<Op, int>> ops;
		int rearm;
		std::vector<int> ran;
	};
	const std::vector<Step> steps = {
		{"raised in reverse order, one twice", {{Attach, 200}, {Attach, 70}, {Attach, 3},
			{Enable, 200}, {Enable, 70}, {Enable, 3}, {Raise, 200}, {Raise, 70}, {Raise, 70}, {Raise, 3}},
			0, {3, 70, 200}},
		{"disabled while pending", {{Raise, 70}, {Disable, 70}}, 0, {}},
		{"enabled again", {{Enable, 70}}, 0, {70}},
		{"raised while disabled, detached, enabled", {{Disable, 70}, {Raise, 70}, {Detach, 70},
			{Enable, 70}}, 0, {}},
		{"attached again", {{Attach, 70}}, 0, {70}},
		{"raised from its own handler", {{Raise, 3}}, 2, {3, 3, 3}},
		{"out of range", {{Raise, -1}, {Raise, 256}}, 0, {}},
	};

	for (const Step &step : steps) {
		SCOPED_TRACE(step.what);
		g_ran.clear();
		g_rearm = step.rearm;
		const irqstate_t f = up_irq_save();

		for (const auto &op : step.ops) {
			switch (op.first) {
			case Attach: irq_attach(op.second, record_irq, nullptr); break;
			case Detach: irq_attach(op.second, nullptr, nullptr); break;
			case Enable: up_enable_irq(op.second); break;
			case Disable: up_disable_irq(op.second); break;
			case Raise: emu::raise_irq(op.second); break;
			}
		}

		up_irq_restore(f);
		emu::clock_settle();
		EXPECT_EQ(g_ran, step.ran);
	}

	for (int irq : {3, 70, 200}) {
		up_disable_irq(irq);
		irq_attach(irq, nullptr, nullptr);
	}
}

// Masked sections of several tasks never overlap: each adds to a plain
// counter with interrupts masked, and no addition is lost.
constexpr int kMaskedAdds = 20000;
uint64_t g_masked_count = 0;

int add_masked(int, char **)
{
	for (int i = 0; i < kMaskedAdds; i++) {
		const irqstate_t f = up_irq_save();
		const uint64_t v = g_masked_count;
		g_masked_count = v + 1;
		up_irq_restore(f);
	}

	return 0;
}

TEST_F(SimulatedClock, MaskedSectionsOfTasksNeverOverlap)
{
	g_masked_count = 0;
	std::vector<int> pids;

	for (int i = 0; i < 4; i++) {
		pids.push_back(spawn(add_masked));
		ASSERT_GT(pids.back(), 0);
	}

	for (int pid : pids) {
		EXPECT_EQ(emu::task_join(pid), 0);
	}

	EXPECT_EQ(g_masked_count, 4u * kMaskedAdds);
}

// The lock word as the inline mask path leaves it, and this thread's depth.
bool mask_taken() { return __atomic_load_n(&emu::mask::g_word, __ATOMIC_RELAXED) != emu::mask::kFree; }

TEST(InterruptMask, NestedSectionsHoldTheMaskUntilTheOutermostRestore)
{
	ASSERT_FALSE(mask_taken());
	const irqstate_t outer = up_irq_save();
	const irqstate_t inner = up_irq_save();
	EXPECT_EQ(outer, 0u);
	EXPECT_EQ(inner, 1u);
	EXPECT_TRUE(mask_taken());

	// A restore to a level at or above the current one changes nothing.
	up_irq_restore(5);
	EXPECT_EQ(emu::mask::t_depth, 2u);

	up_irq_restore(inner);
	EXPECT_EQ(emu::mask::t_depth, 1u);
	EXPECT_TRUE(mask_taken());

	up_irq_restore(outer);
	EXPECT_EQ(emu::mask::t_depth, 0u);
	EXPECT_FALSE(mask_taken());

	// A restore past several levels at once gives the mask back.
	const irqstate_t first = up_irq_save();
	up_irq_save();
	up_irq_save();
	up_irq_restore(first);
	EXPECT_EQ(emu::mask::t_depth, 0u);
	EXPECT_FALSE(mask_taken());
}

time_t g_task_time;

int set_time(int, char **)
{
	struct timeval tv{1000, 0};
	settimeofday(&tv, nullptr);
	g_task_time = time(nullptr);
	return 0;
}

// Tasks that wake at the same simulated time run one at a time, the highest
// priority first, equal priorities in the order they went to sleep; none
// overlaps another, however long each runs on the host.
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
// Written by the one thread that runs; an atomic index, so that a fault
// shows as a wrong order, not as a torn container.
int g_run_order[12];
std::atomic<int> g_runs{0};

int worker(int, char **argv)
{
	const int id = atoi(argv[1]);
	usleep(1000);

	for (int round = 0; round < 3; round++) {
		if (g_inside.fetch_add(1) != 0) {
			g_overlaps++;
		}

		const int at = g_runs.fetch_add(1);

		if (at < 12) {
			g_run_order[at] = id;
		}

		// Long enough on the host for another thread to come in, were it let.
		struct timespec host{0, 2000000};
		syscall(SYS_nanosleep, &host, nullptr);
		g_inside--;
		usleep(1000);
	}

	return 0;
}

TEST_F(SimulatedClock, ThreadsReadyAtOneTimeRunOneAtATimeByPriority)
{
	g_runs = 0;
	g_overlaps = 0;
	const struct {
		const char *id;
		int priority;
	} tasks[] = {{"1", 100}, {"2", 200}, {"3", 100}, {"4", 150}};
	std::vector<int> pids;

	for (const auto &t : tasks) {
		char name[] = "w";
		char id[2] = {t.id[0], 0};
		char *argv[] = {name, id, nullptr};
		pids.push_back(emu::task_spawn("w", t.priority, 4096, worker, argv));
		ASSERT_GT(pids.back(), 0);
	}

	emu::clock_advance(10000);

	for (int pid : pids) {
		EXPECT_EQ(emu::task_join(pid), 0);
	}

	EXPECT_EQ(g_overlaps.load(), 0);
	ASSERT_EQ(g_runs.load(), 12);
	EXPECT_EQ(std::vector<int>(g_run_order, g_run_order + 12), (std::vector<int> {2, 4, 1, 3, 2, 4, 1, 3, 2, 4, 1, 3}));
}

TEST_F(SimulatedClock, SettingTheTimeChangesOnlyTheVirtualRtc)
{
	int pid = spawn(set_time);
	emu::clock_settle();
	EXPECT_EQ(emu::task_join(pid), 0);
	EXPECT_EQ(g_task_time, 1000);
	EXPECT_EQ(emu::rtc_now_ns() / 1000000000ull, 1000u);
	EXPECT_GT(time(nullptr), 1600000000); // the host's clock, outside any task
}
} // namespace

// Work queues on the fake OS: run order, scheduled items on the simulated
// clock, single-shot items, queue thread life, lookups and statistics.

#include <tav_test/signal.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <tav_platform_common/tav_work_queue/WorkItemSingleShot.hpp>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>

#include <drivers/drv_hrt.h>
#include <emulation/chip/tim3.h>
#include <tav_test/fake_os.h>
#include <tav_test/stdout_capture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <thread>
#include <vector>

using namespace tav;

namespace
{

using tav_test::Signal;

// Run order and times, shared by every item of a test.
struct RunLog {
	std::mutex mutex;
	std::vector<std::string> names;
	std::vector<hrt_abstime> times;
	Signal ran;

	void record(const char *name)
	{
		{
			std::lock_guard<std::mutex> lg(mutex);
			names.push_back(name);
			times.push_back(hrt_absolute_time());
		}
		ran.post();
	}
};

class LoggingItem : public WorkItem
{
public:
	LoggingItem(const char *name, const wq_config_t &config, RunLog &log) : WorkItem(name, config), _log(log) {}

	using WorkItem::_run_count;

protected:
	void Run() override { _log.record(ItemName()); }

private:
	RunLog &_log;
};

// Holds its queue's thread inside Run() until released.
class BlockingItem : public WorkItem
{
public:
	BlockingItem(const wq_config_t &config) : WorkItem("blocker", config) {}

	Signal entered;
	Signal release;

protected:
	void Run() override
	{
		entered.post();
		release.wait();
	}
};

class TimedItem : public ScheduledWorkItem
{
public:
	TimedItem(const char *name, const wq_config_t &config, RunLog &log) : ScheduledWorkItem(name, config), _log(log) {}

	using ScheduledWorkItem::print_run_status;

protected:
	void Run() override { _log.record(ItemName()); }

private:
	RunLog &_log;
};

// The clock, the timer and the manager, once for the whole program.
class WorkQueueEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		fake_os::reset(0);
		emu::tim3_reset();
		emu::tim3_attach();
		hrt_init();
		fake_os::run_until(10000);
	}
};

const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new WorkQueueEnvironment);

bool g_manager_started = false;

// An item name in its 29 columns of the status line.
std::string pad29(const char *name)
{
	std::string s(name);
	s.resize(29, ' ');
	return s;
}

class WorkQueueTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (!g_manager_started) {
			ASSERT_EQ(WorkQueueManagerStart(), 0);
			g_manager_started = true;
		}
	}

	// Number of threads made so far for a queue.
	static size_t threads_named(const char *name)
	{
		size_t n = 0;

		for (const fake_os::Thread &t : fake_os::threads()) {
			n += (t.name == name) ? 1 : 0;
		}

		return n;
	}
};

} // namespace

TEST_F(WorkQueueTest, ItemsRunInTheOrderTheyWereQueued)
{
	RunLog log;
	BlockingItem blocker(wq_configurations::ttyS3);
	LoggingItem a("a", wq_configurations::ttyS3, log);
	LoggingItem b("b", wq_configurations::ttyS3, log);
	LoggingItem c("c", wq_configurations::ttyS3, log);

	// While the thread is held, queue b, a, c; repeats of a queued item are dropped.
	blocker.ScheduleNow();
	ASSERT_TRUE(blocker.entered.wait());
	b.ScheduleNow();
	a.ScheduleNow();
	b.ScheduleNow();
	a.ScheduleNow();
	c.ScheduleNow();
	c.ScheduleClear();   // taken off again before it runs
	b.ScheduleNow();
	blocker.release.post();

	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(log.ran.wait());
	}

	// An item queued again after it ran runs once more.
	a.ScheduleNow();
	ASSERT_TRUE(log.ran.wait());

	std::lock_guard<std::mutex> lg(log.mutex);
	EXPECT_EQ(log.names, (std::vector<std::string> {"b", "a", "a"}));
}

TEST_F(WorkQueueTest, QueueThreadsGetTheTablePriorityAndStack)
{
	struct Case {
		const wq_config_t &config;
		int priority;
		int stack;
	} cases[] = {
		{wq_configurations::rate_ctrl, 255, 3150},
		{wq_configurations::SPI6, 248, 2392},
		{wq_configurations::I2C0, 247, 2336},
		{wq_configurations::nav_and_controllers, 242, 2240},
		{wq_configurations::INS3, 238, 6000},
		{wq_configurations::hp_default, 237, 1900},
		{wq_configurations::ttyS9, 225, 1728},
		{wq_configurations::ttyUnknown, 223, 1728},
	};

	for (const Case &c : cases) {
		RunLog log;
		{
			LoggingItem item("item", c.config, log);
			item.ScheduleNow();
			ASSERT_TRUE(log.ran.wait()) << c.config.name;
		}

		bool found = false;

		for (const fake_os::Thread &t : fake_os::threads()) {
			if (t.name == c.config.name) {
				found = true;
				EXPECT_EQ(t.priority, c.priority) << c.config.name;
				EXPECT_EQ(t.policy, SCHED_FIFO) << c.config.name;
				EXPECT_EQ(t.stack_size, c.stack) << c.config.name;
			}
		}

		EXPECT_TRUE(found) << c.config.name;
	}
}

TEST_F(WorkQueueTest, QueueThreadEndsWhenItsLastItemDetaches)
{
	const char *name = wq_configurations::ttyS5.name;
	const size_t before = threads_named(name);
	RunLog log;

	auto *first = new LoggingItem("first", wq_configurations::ttyS5, log);
	auto *second = new LoggingItem("second", wq_configurations::ttyS5, log);
	ASSERT_EQ(threads_named(name), before + 1);

	delete first;
	second->ScheduleNow();
	ASSERT_TRUE(log.ran.wait());

	second->Deinit();
	EXPECT_TRUE(fake_os::wait_thread_ended(name, before));

	// Unattached: queuing does nothing.
	second->ScheduleNow();

	// A new item creates the queue anew.
	ASSERT_TRUE(second->Init(wq_configurations::ttyS5));
	EXPECT_EQ(threads_named(name), before + 2);
	second->ScheduleNow();
	ASSERT_TRUE(log.ran.wait());
	delete second;
	EXPECT_TRUE(fake_os::wait_thread_ended(name, before + 1));

	std::lock_guard<std::mutex> lg(log.mutex);
	EXPECT_EQ(log.names, (std::vector<std::string> {"second", "second"}));
}

// The last item leaves from its own Run(), so the ending queue is still
// listed while another item asks for it.
class LeavingItem : public WorkItem
{
public:
	explicit LeavingItem(const wq_config_t &config) : WorkItem("leaving", config) {}

	Signal left;
	Signal go;

protected:
	void Run() override
	{
		Deinit();
		left.post();
		go.wait();
	}
};

TEST_F(WorkQueueTest, InitWaitsForAnEndingQueueAndMakesItAnew)
{
	const char *name = wq_configurations::ttyS7.name;
	const size_t before = threads_named(name);
	RunLog log;
	LeavingItem leaving(wq_configurations::ttyS7);
	leaving.ScheduleNow();
	ASSERT_TRUE(leaving.left.wait());

	// The queue refuses the new item until its thread has gone.
	const unsigned sleeps = fake_os::usleep_count();
	bool ok = false;
	LoggingItem *late = nullptr;
	std::thread starter([&] {
		late = new LoggingItem("late", wq_configurations::ttyS7, log);
		ok = true;
	});

	while (fake_os::usleep_count() == sleeps) {
		std::this_thread::yield();
	}

	leaving.go.post();
	starter.join();
	ASSERT_TRUE(ok);
	EXPECT_TRUE(fake_os::wait_thread_ended(name, before));
	EXPECT_EQ(threads_named(name), before + 2);

	late->ScheduleNow();
	EXPECT_TRUE(log.ran.wait());
	delete late;
}

// Records the thread it runs on and whether another item of its queue was
// running at the same time.
class ThreadRecordingItem : public WorkItem
{
public:
	ThreadRecordingItem(const wq_config_t &config, std::atomic<int> &running, std::atomic<int> &overlaps,
			    RunLog &log) :
		WorkItem("recording", config), _running(running), _overlaps(overlaps), _log(log) {}

	pthread_t thread{};

protected:
	void Run() override
	{
		if (_running.fetch_add(1) != 0) {
			_overlaps++;
		}

		thread = pthread_self();
		// Long enough for an item on another thread to start meanwhile.
		std::this_thread::yield();
		_running--;
		_log.record(ItemName());
	}

private:
	std::atomic<int> &_running;
	std::atomic<int> &_overlaps;
	RunLog &_log;
};

TEST_F(WorkQueueTest, ItemsAttachingAtOnceToANewQueueShareOneThread)
{
	const wq_config_t &config = wq_configurations::SPI1;
	const size_t before = threads_named(config.name);
	constexpr int N = 8;
	RunLog log;
	std::atomic<int> running{0};
	std::atomic<int> overlaps{0};
	std::atomic<bool> go{false};
	ThreadRecordingItem *items[N] {};
	std::vector<std::thread> attachers;

	// Every task asks for the queue that does not exist yet at the same
	// moment, and the first queue thread is held before it lists its queue.
	const size_t threads_before = fake_os::threads().size();
	const unsigned sleeps_before = fake_os::usleep_count();
	fake_os::hold_new_threads(true);

	for (int i = 0; i < N; i++) {
		attachers.emplace_back([&, i] {
			while (!go.load()) {
				std::this_thread::yield();
			}

			items[i] = new ThreadRecordingItem(config, running, overlaps, log);
		});
	}

	go.store(true);

	// Meanwhile the manager takes the other requests: a second thread for
	// them is made at once, or never. The requesters' polls count out how
	// long the hold lasts.
	while (fake_os::threads().size() < threads_before + 2 &&
	       fake_os::usleep_count() < sleeps_before + 100) {
		std::this_thread::yield();
	}

	fake_os::hold_new_threads(false);

	for (std::thread &t : attachers) {
		t.join();
	}

	EXPECT_EQ(threads_named(config.name), before + 1);

	for (int round = 0; round < 20; round++) {
		for (ThreadRecordingItem *item : items) {
			item->ScheduleNow();
		}

		for (int i = 0; i < N; i++) {
			ASSERT_TRUE(log.ran.wait());
		}
	}

	EXPECT_EQ(overlaps.load(), 0);

	for (ThreadRecordingItem *item : items) {
		EXPECT_TRUE(pthread_equal(item->thread, items[0]->thread));
	}

	for (ThreadRecordingItem *item : items) {
		delete item;
	}

	// Every thread ever made for the queue ends with its last item.
	const size_t made = threads_named(config.name);

	for (size_t i = before; i < made; i++) {
		EXPECT_TRUE(fake_os::wait_thread_ended(config.name, i)) << i;
	}
}

TEST_F(WorkQueueTest, ScheduledItemRunsOnItsIntervalOnTheSimulatedClock)
{
	RunLog log;
	TimedItem item("timed", wq_configurations::ttyS2, log);
	const hrt_abstime t0 = hrt_absolute_time();

	item.ScheduleOnInterval(4000, 1000);

	for (int i = 0; i < 4; i++) {
		fake_os::run_until(t0 + 1000 + 4000 * i);
		ASSERT_TRUE(log.ran.wait());
	}

	item.ScheduleClear();
	fake_os::run_until(t0 + 30000);

	// Once, after a delay.
	item.ScheduleDelayed(2500);
	fake_os::run_until(t0 + 32500);
	ASSERT_TRUE(log.ran.wait());
	fake_os::run_until(t0 + 60000);

	// Queued when due, run at that time: the clock stands still meanwhile.
	std::lock_guard<std::mutex> lg(log.mutex);
	EXPECT_EQ(log.times, (std::vector<hrt_abstime> {t0 + 1000, t0 + 5000, t0 + 9000, t0 + 13000, t0 + 32500}));
}

TEST_F(WorkQueueTest, ScheduledItemStatusShowsItsPeriod)
{
	RunLog log;
	TimedItem item("status_timed", wq_configurations::ttyS4, log);
	const hrt_abstime t0 = hrt_absolute_time();
	item.ScheduleOnInterval(2000, 1000);

	for (int i = 0; i < 5; i++) {
		fake_os::run_until(t0 + 1000 + 2000 * i);
		ASSERT_TRUE(log.ran.wait());
	}

	// First run at t0 + 1 ms, fifth at t0 + 9 ms: 5 runs in 8 ms.
	{
		tav_test::StdoutCapture cap;
		item.print_run_status();
		item.print_run_status();   // the window stays open
		const std::string line = pad29("status_timed") + "    625.0 Hz         1600 us (2000 us)\n";
		EXPECT_EQ(cap.text(), line + line);
	}

	item.ScheduleClear();
}

TEST_F(WorkQueueTest, StatisticsOfARunItem)
{
	RunLog log;
	LoggingItem item("stats", wq_configurations::ttyS6, log);
	const hrt_abstime t0 = hrt_absolute_time();

	EXPECT_EQ(item.average_rate(), 0.f);
	EXPECT_EQ(item.average_interval(), 0.f);

	item.ScheduleNow();
	ASSERT_TRUE(log.ran.wait());
	fake_os::run_until(t0 + 1000);
	EXPECT_EQ(item.average_rate(), 0.f);   // one run: no rate yet

	for (int i = 1; i < 5; i++) {
		fake_os::run_until(t0 + 1000 * i);
		item.ScheduleNow();
		ASSERT_TRUE(log.ran.wait());
	}

	// Runs at t0, t0 + 1, ... t0 + 4 ms; now t0 + 4 ms.
	EXPECT_FLOAT_EQ(item.elapsed_time(), 0.004f);
	EXPECT_FLOAT_EQ(item.average_rate(), 1250.f);
	EXPECT_FLOAT_EQ(item.average_interval(), 800.f);

	tav_test::StdoutCapture cap;
	item.print_run_status();
	item.print_run_status();   // a new window: nothing run in it yet
	EXPECT_EQ(cap.text(), pad29("stats") + "   1250.0 Hz          800 us\n" +
		  pad29("stats") + "      0.0 Hz            0 us\n");
	EXPECT_EQ(item._run_count, 0u);
}

namespace
{

struct ShotContext {
	pthread_t thread;
	int calls;
};

void shot(void *arg)
{
	ShotContext *ctx = static_cast<ShotContext *>(arg);
	ctx->thread = pthread_self();
	ctx->calls++;
}

} // namespace

TEST_F(WorkQueueTest, SingleShotRunsOnceOnItsQueueAndIsWaitedFor)
{
	RunLog log;
	LoggingItem anchor("anchor", wq_configurations::ttyS8, log);

	// On a configuration's queue, and on the queue of another item.
	ShotContext ctx{pthread_self(), 0};
	{
		WorkItemSingleShot by_config(wq_configurations::ttyS8, shot, &ctx);
		EXPECT_STREQ(by_config.ItemName(), "<single_shot>");
		by_config.ScheduleNow();
		by_config.wait();
	}
	EXPECT_EQ(ctx.calls, 1);
	EXPECT_FALSE(pthread_equal(ctx.thread, pthread_self()));
	const pthread_t queue_thread = ctx.thread;

	{
		WorkItemSingleShot by_item(anchor, shot, &ctx);
		by_item.ScheduleNow();
		by_item.wait();
	}
	EXPECT_EQ(ctx.calls, 2);
	EXPECT_TRUE(pthread_equal(ctx.thread, queue_thread));
}

// Moves itself to another queue from inside its first run and queues itself
// there, then stays in that run until released; optionally deletes itself at
// the end of that run.
class MovingItem : public WorkItem
{
public:
	MovingItem(const wq_config_t &from, const wq_config_t &to, bool delete_when_released) :
		WorkItem("moving", from), _to(to), _delete(delete_when_released) {}

	Signal moved;
	Signal release;
	Signal ran_again;
	std::atomic<int> runs{0};
	std::atomic<bool> in_first_run{false};
	std::atomic<bool> overlapped{false};
	pthread_t second_thread{};

protected:
	void Run() override
	{
		if (runs.fetch_add(1) == 0) {
			in_first_run = true;
			Init(_to);
			ScheduleNow();
			moved.post();
			release.wait();
			in_first_run = false;

			if (_delete) {
				delete this;
			}

			return;
		}

		overlapped = in_first_run.load();
		second_thread = pthread_self();
		ran_again.post();
	}

private:
	const wq_config_t &_to;
	const bool _delete;
};

TEST_F(WorkQueueTest, ItemMovingToAnotherQueueRunsThereOnlyAfterItsRunEnded)
{
	RunLog log;
	std::atomic<int> running{0};
	std::atomic<int> overlaps{0};
	ThreadRecordingItem marker(wq_configurations::ttyS1, running, overlaps, log);
	MovingItem item(wq_configurations::ttyS0, wq_configurations::ttyS1, false);

	item.ScheduleNow();
	ASSERT_TRUE(item.moved.wait());

	// The new queue has taken the item off its run queue once the marker
	// queued after it has run; the item must not have run there yet.
	marker.ScheduleNow();
	ASSERT_TRUE(log.ran.wait());
	EXPECT_EQ(item.runs.load(), 1);

	// The held-back run follows the end of the first, on the new queue.
	item.release.post();
	ASSERT_TRUE(item.ran_again.wait());
	EXPECT_EQ(item.runs.load(), 2);
	EXPECT_FALSE(item.overlapped.load());
	EXPECT_TRUE(pthread_equal(item.second_thread, marker.thread));
}

TEST_F(WorkQueueTest, ItemDeletingItselfAfterMovingIsNotTouchedAgain)
{
	RunLog log;
	std::atomic<int> running{0};
	std::atomic<int> overlaps{0};
	ThreadRecordingItem old_marker(wq_configurations::I2C1, running, overlaps, log);
	ThreadRecordingItem new_marker(wq_configurations::I2C2, running, overlaps, log);
	auto *item = new MovingItem(wq_configurations::I2C1, wq_configurations::I2C2, true);

	item->ScheduleNow();
	ASSERT_TRUE(item->moved.wait());
	new_marker.ScheduleNow();
	ASSERT_TRUE(log.ran.wait());

	// The item ends its run by deleting itself: neither queue may touch it
	// afterwards, and both go on running their other items.
	item->release.post();
	old_marker.ScheduleNow();
	new_marker.ScheduleNow();

	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(log.ran.wait());
	}
}

// Moves to the other of two queues in every run and queues itself there,
// `moves` times; counts runs that overlapped and runs on a thread other than
// that of the queue it was on.
class PingPongItem : public WorkItem
{
public:
	PingPongItem(const wq_config_t &a, const wq_config_t &b, int moves) :
		WorkItem("pingpong", a), _a(a), _b(b), _moves(moves), _on(&a) {}

	Signal moved_for_good;
	std::atomic<int> runs{0};
	std::atomic<int> overlaps{0};
	std::atomic<int> misplaced{0};

protected:
	void Run() override
	{
		if (_running.exchange(true)) {
			overlaps++;
		}

		char thread_name[16] {};
		pthread_getname_np(pthread_self(), thread_name, sizeof(thread_name));

		if (strcmp(thread_name, _on->name) != 0) {
			misplaced++;
		}

		const int n = runs.fetch_add(1) + 1;

		if (n < _moves) {
			_on = (n % 2 == 1) ? &_b : &_a;
			Init(*_on);
			ScheduleNow();

		} else if (n == _moves) {
			moved_for_good.post();
		}

		_running = false;
	}

private:
	const wq_config_t &_a;
	const wq_config_t &_b;
	const int _moves;
	const wq_config_t *_on;
	std::atomic<bool> _running{false};
};

TEST_F(WorkQueueTest, ItemQueuedFromAnotherThreadWhileItMovesRunsOnlyWhereItIs)
{
	// Markers keep both queues alive and show when each has run what was
	// queued before them.
	RunLog log;
	LoggingItem marker_a("marker_a", wq_configurations::I2C3, log);
	LoggingItem marker_b("marker_b", wq_configurations::I2C4, log);
	constexpr int kMoves = 1000;
	PingPongItem item(wq_configurations::I2C3, wq_configurations::I2C4, kMoves);

	// Another thread (a publisher, a timer callout) queues the item all the
	// while: a queue it has left must never get it, and no two runs overlap.
	std::atomic<bool> stop{false};
	std::thread scheduler([&] {
		while (!stop.load()) {
			item.ScheduleNow();
		}
	});

	item.ScheduleNow();
	const bool moved = item.moved_for_good.wait();
	stop.store(true);
	scheduler.join();
	ASSERT_TRUE(moved);

	// Both queues drain before the item goes.
	marker_a.ScheduleNow();
	marker_b.ScheduleNow();

	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(log.ran.wait());
	}

	EXPECT_GE(item.runs.load(), kMoves);
	EXPECT_EQ(item.overlaps.load(), 0);
	EXPECT_EQ(item.misplaced.load(), 0);
}

TEST(WorkQueueLookup, DeviceBusesSerialPortsAndSensorInstances)
{
	// Device ids: bus type in bits 0-2, bus number in bits 3-7.
	auto device = [](uint32_t type, uint32_t bus) { return type | (bus << 3) | (0x68u << 8); };

	struct BusCase {
		uint32_t device_id;
		const char *queue;
	} buses[] = {
		{device(1, 0), "wq:I2C0"}, {device(1, 4), "wq:I2C4"}, {device(1, 5), "wq:hp_default"},
		{device(2, 0), "wq:SPI0"}, {device(2, 6), "wq:SPI6"}, {device(2, 7), "wq:hp_default"},
		{device(4, 1), "wq:hp_default"}, {0, "wq:hp_default"},
	};

	for (const BusCase &c : buses) {
		EXPECT_STREQ(device_bus_to_wq(c.device_id).name, c.queue) << std::hex << c.device_id;
	}

	struct PortCase {
		const char *device;
		const char *queue;
	} ports[] = {
		{"/dev/ttyS0", "wq:ttyS0"}, {"/dev/ttyS9", "wq:ttyS9"}, {"/dev/ttyACM0", "wq:ttyACM0"},
		{"/dev/ttyS12", "wq:ttyS1"}, {"/dev/ttyUSB0", "wq:ttyUnknown"}, {nullptr, "wq:ttyUnknown"},
	};

	for (const PortCase &c : ports) {
		EXPECT_STREQ(serial_port_to_wq(c.device).name, c.queue) << (c.device ? c.device : "null");
	}

	tav_test::StdoutCapture cap;

	for (uint8_t i = 0; i < 4; i++) {
		EXPECT_EQ(ins_instance_to_wq(i).relative_priority, -14 - i);
	}

	EXPECT_STREQ(ins_instance_to_wq(7).name, "wq:INS0");
	EXPECT_EQ(cap.text(), "WARN  [tav_work_queue] no INS7 wq configuration, using INS0\n");
}

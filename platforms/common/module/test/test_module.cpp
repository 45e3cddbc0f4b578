// The module framework on the fake OS: verbs, the one instance, task and
// work-queue modules, failed starts and the forced stop.

#include <tav_test/signal.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/module_usage.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>

#include <drivers/drv_hrt.h>
#include <emulation/task.h>
#include <emulation/chip/tim3.h>
#include <tav_test/fake_os.h>
#include <tav_test/stdout_capture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <semaphore.h>
#include <string>
#include <vector>

namespace
{

using tav_test::Signal;

// How the next instance of the task module behaves.
struct TaskModuleScript {
	bool fail_instantiate{false};
	bool ignore_stop{false};
	bool wait_for_start{true};
};

TaskModuleScript g_script;
std::atomic<int> g_instances{0};
std::atomic<int> g_deleted{0};
Signal g_orphan_may_end;
std::vector<std::string> g_custom_args;

// A module with a task of its own, like those whose start waits for it.
class TaskModule : public ModuleBase<TaskModule>
{
public:
	explicit TaskModule(bool ignore_stop) : _ignore_stop(ignore_stop) { g_instances++; }
	~TaskModule() override { g_deleted++; }

	static int task_spawn(int argc, char *argv[])
	{
		_task_id = tav_task_spawn_cmd("task_module", SCHED_DEFAULT, 120, 1500, run_trampoline, argv + 1);
		(void)argc;

		if (_task_id < 0) {
			const int error = errno;
			_task_id = -1;
			return -error;
		}

		return g_script.wait_for_start ? wait_until_running() : 0;
	}

	static TaskModule *instantiate(int argc, char *argv[])
	{
		(void)argc;
		(void)argv;
		return g_script.fail_instantiate ? nullptr : new TaskModule(g_script.ignore_stop);
	}

	static int custom_command(int argc, char *argv[])
	{
		g_custom_args.assign(argv, argv + argc);
		return 7;
	}

	static int print_usage(const char *reason = nullptr)
	{
		(void)reason;
		PRINT_MODULE_USAGE_NAME("task_module", "test");
		PRINT_MODULE_USAGE_COMMAND_DESCR("start", "start the module");
		return 0;
	}

	int print_status() override
	{
		TAV_INFO("running as told");
		return 3;
	}

	void run() override
	{
		if (_ignore_stop) {
			// Stays until the test lets it go, whatever it is told.
			g_orphan_may_end.wait();
			return;
		}

		while (!should_exit()) {
			usleep(1000);
		}
	}

private:
	bool _ignore_stop;
};

int call(int (*entry)(int, char **), std::vector<std::string> words)
{
	std::vector<char *> argv;

	for (std::string &w : words) {
		argv.push_back(&w[0]);
	}

	argv.push_back(nullptr);
	return entry(static_cast<int>(words.size()), argv.data());
}

int task_module(std::vector<std::string> words)
{
	words.insert(words.begin(), "task_module");
	return call(TaskModule::main, words);
}

class ModuleTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		g_script = TaskModuleScript{};
		g_instances = 0;
		g_deleted = 0;
	}

	void TearDown() override
	{
		fake_os::instant_sleeps(false);
		EXPECT_FALSE(TaskModule::is_running());
	}
};

} // namespace

TEST_F(ModuleTest, HelpVerbsPrintTheUsage)
{
	for (const char *verb : {"", "-h", "help", "info", "usage"}) {
		tav_test::StdoutCapture cap;
		EXPECT_EQ(task_module(*verb ? std::vector<std::string> {verb} : std::vector<std::string> {}), 0);
		EXPECT_EQ(cap.text(), "Usage: task_module See:doc/modules/task_module.md\n") << verb;
	}
}

TEST_F(ModuleTest, StartStatusCustomAndStop)
{
	tav_test::StdoutCapture cap;
	EXPECT_EQ(task_module({"status"}), -1);
	EXPECT_EQ(task_module({"stop"}), 0);   // not running: nothing to do

	EXPECT_EQ(task_module({"start", "-x"}), 0);
	EXPECT_TRUE(TaskModule::is_running());
	EXPECT_NE(TaskModule::get_instance(), nullptr);
	EXPECT_EQ(task_module({"start"}), -1);
	EXPECT_EQ(task_module({"status"}), 3);
	EXPECT_EQ(task_module({"reset", "now"}), 7);
	EXPECT_EQ(g_custom_args, (std::vector<std::string> {"reset", "now"}));

	EXPECT_EQ(task_module({"stop"}), 0);
	EXPECT_FALSE(TaskModule::is_running());
	EXPECT_EQ(TaskModule::get_instance(), nullptr);
	EXPECT_EQ(task_module({"status"}), -1);
	EXPECT_EQ(g_deleted.load(), 1);

	EXPECT_EQ(cap.text(), "INFO  [modtest] not running\n"
		  "ERROR [modtest] Task already running\n"
		  "INFO  [modtest] running as told\n"
		  "INFO  [modtest] not running\n");

	// Its own task, with the options after its name and an empty environment.
	const fake_os::Task task = fake_os::tasks().back();
	EXPECT_EQ(task.name, "task_module");
	EXPECT_EQ(task.priority, 120);
	EXPECT_EQ(task.policy, SCHED_FIFO);
	EXPECT_EQ(task.stack_size, 1500);
	EXPECT_EQ(task.argv, (std::vector<std::string> {"task_module", "-x"}));
	EXPECT_EQ(emu::task_join(task.pid), 0);
	EXPECT_GT(fake_os::clearenv_count(), 0);
}

TEST_F(ModuleTest, FailedStarts)
{
	// The task cannot be created.
	{
		tav_test::StdoutCapture cap;
		fake_os::fail_task_create(1, ENOMEM);
		EXPECT_EQ(task_module({"start"}), -ENOMEM);
		EXPECT_EQ(cap.text(), "ERROR [modtest] Task start failed (-12)\n");
	}

	// The instance cannot be made: a start that waits times out...
	{
		tav_test::StdoutCapture cap;
		g_script.fail_instantiate = true;
		EXPECT_EQ(task_module({"start"}), -1);
		EXPECT_FALSE(TaskModule::is_running());
		ASSERT_EQ(emu::task_join(fake_os::tasks().back().pid), -1);
		EXPECT_EQ(cap.text(), "ERROR [modtest] failed to instantiate object\n"
			  "ERROR [modtest] Timed out while waiting for thread to start\n"
			  "ERROR [modtest] Task start failed (-1)\n");
	}

	// ...one that does not wait reports success, and the task ends the module.
	{
		tav_test::StdoutCapture cap;
		g_script.wait_for_start = false;
		EXPECT_EQ(task_module({"start"}), 0);
		ASSERT_EQ(emu::task_join(fake_os::tasks().back().pid), -1);
		EXPECT_FALSE(TaskModule::is_running());
		EXPECT_EQ(cap.text(), "ERROR [modtest] failed to instantiate object\n");
	}
}

TEST_F(ModuleTest, ForcedStopLeavesTheRunningObjectAlone)
{
	tav_test::StdoutCapture cap;
	g_script.ignore_stop = true;
	ASSERT_EQ(task_module({"start"}), 0);
	const int orphan_pid = fake_os::tasks().back().pid;

	// The module never stops: after the 501 looks the task is deleted, the
	// object is kept (its task is still in it).
	fake_os::instant_sleeps(true);
	const unsigned sleeps = fake_os::usleep_count();
	EXPECT_EQ(task_module({"stop"}), -1);
	EXPECT_EQ(fake_os::usleep_count() - sleeps, 501u);
	fake_os::instant_sleeps(false);
	EXPECT_FALSE(TaskModule::is_running());
	EXPECT_EQ(TaskModule::get_instance(), nullptr);
	EXPECT_EQ(g_deleted.load(), 0);
	EXPECT_TRUE(fake_os::tasks().back().deleted);

	// Startable again.
	g_script.ignore_stop = false;
	ASSERT_EQ(task_module({"start"}), 0);
	TaskModule *second = TaskModule::get_instance();
	ASSERT_NE(second, nullptr);

	// The orphan ends at last: it deletes only itself.
	g_orphan_may_end.post();
	ASSERT_EQ(emu::task_join(orphan_pid), 0);
	EXPECT_EQ(g_deleted.load(), 1);
	EXPECT_TRUE(TaskModule::is_running());
	EXPECT_EQ(TaskModule::get_instance(), second);

	EXPECT_EQ(task_module({"stop"}), 0);
	EXPECT_EQ(g_deleted.load(), 2);
	EXPECT_EQ(g_instances.load(), 2);
	EXPECT_EQ(cap.text(), "ERROR [modtest] timeout, forcing stop\n");
}

namespace
{

// A module on a work queue; optionally it never notices a stop request.
class QueueModule : public ModuleBase<QueueModule>, public tav::ScheduledWorkItem
{
public:
	QueueModule() : ScheduledWorkItem("queue_module", tav::wq_configurations::ttyS9) {}
	~QueueModule() override
	{
		g_deleted++;
		s_deleted.post();
	}

	static std::atomic<bool> s_ignore_stop;
	static Signal s_ran;
	static Signal s_deleted;

	static int task_spawn(int argc, char *argv[])
	{
		(void)argc;
		(void)argv;
		QueueModule *instance = new QueueModule();
		_object.store(instance);
		_task_id = task_id_is_work_queue;
		instance->ScheduleNow();
		return 0;
	}

	static int custom_command(int, char **) { return print_usage("unknown command"); }
	static int print_usage(const char * = nullptr) { return 0; }

	// Runs once more to see the request.
	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}


private:
	void Run() override
	{
		if (should_exit()) {
			if (s_ignore_stop) {
				// Deaf to the request, and busy: runs again and again.
				ScheduleNow();
				return;
			}

			exit_and_cleanup();
			return;
		}

		s_ran.post();
	}
};

std::atomic<bool> QueueModule::s_ignore_stop{false};
Signal QueueModule::s_ran;
Signal QueueModule::s_deleted;

int queue_module(std::vector<std::string> words)
{
	words.insert(words.begin(), "queue_module");
	return call(QueueModule::main, words);
}

// The clock, the timer and the work-queue manager, once for the program.
class QueueEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		fake_os::reset(0);
		emu::tim3_reset();
		emu::tim3_attach();
		hrt_init();
		ASSERT_EQ(tav::WorkQueueManagerStart(), 0);
	}
};

const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new QueueEnvironment);

} // namespace

TEST_F(ModuleTest, WorkQueueModuleStopsFromItsRun)
{
	tav_test::StdoutCapture cap;
	QueueModule::s_ignore_stop = false;
	ASSERT_EQ(queue_module({"start"}), 0);
	ASSERT_TRUE(QueueModule::s_ran.wait());
	EXPECT_EQ(queue_module({"status"}), 0);
	EXPECT_EQ(queue_module({"stop"}), 0);
	EXPECT_FALSE(QueueModule::is_running());
	ASSERT_TRUE(QueueModule::s_deleted.wait());
	EXPECT_EQ(g_deleted.load(), 1);
	EXPECT_EQ(cap.text(), "INFO  [modtest] running\n");
}

TEST_F(ModuleTest, ForcedStopOfAWorkQueueModuleDeletesNoTask)
{
	tav_test::StdoutCapture cap;
	QueueModule::s_ignore_stop = true;
	const size_t tasks_before = fake_os::tasks().size();
	ASSERT_EQ(queue_module({"start"}), 0);
	ASSERT_TRUE(QueueModule::s_ran.wait());
	QueueModule *orphan = QueueModule::get_instance();

	fake_os::instant_sleeps(true);
	EXPECT_EQ(queue_module({"stop"}), -1);
	fake_os::instant_sleeps(false);
	EXPECT_FALSE(QueueModule::is_running());
	EXPECT_EQ(g_deleted.load(), 0);
	EXPECT_EQ(fake_os::tasks().size(), tasks_before);

	for (const fake_os::Task &t : fake_os::tasks()) {
		EXPECT_FALSE(t.deleted && t.name == "queue_module");
	}

	// A new instance starts; the old one then ends itself and only itself.
	ASSERT_EQ(queue_module({"start"}), 0);
	ASSERT_TRUE(QueueModule::s_ran.wait());
	EXPECT_NE(QueueModule::get_instance(), orphan);
	QueueModule::s_ignore_stop = false;
	ASSERT_TRUE(QueueModule::s_deleted.wait());
	EXPECT_EQ(g_deleted.load(), 1);
	EXPECT_TRUE(QueueModule::is_running());

	EXPECT_EQ(queue_module({"stop"}), 0);
	ASSERT_TRUE(QueueModule::s_deleted.wait());
	EXPECT_EQ(g_deleted.load(), 2);
	EXPECT_EQ(cap.text(), "ERROR [modtest] timeout, forcing stop\n");
}

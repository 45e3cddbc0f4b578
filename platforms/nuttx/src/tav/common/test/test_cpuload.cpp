// CPU-load accounting and its report on an in-process board.

#include <tav_platform/cpuload.h>
#include <tav_platform/print_load.h>

#include <drivers/drv_hrt.h>
#include <emulation/task.h>
#include <nuttx/arch.h>
#include <tav_platform_common/atomic.h>

#include "board_fixture.h"

#include <cstdio>
#include <regex>
#include <semaphore.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct Report {
	char buffer[140];
	std::vector<std::string> lines;
};

void collect(void *user)
{
	Report *r = static_cast<Report *>(user);
	r->lines.emplace_back(r->buffer);
}

class CpuLoadTest : public BoardTest
{
protected:
	void SetUp() override
	{
		BoardTest::SetUp();
		hrt_init();
		cpuload_initialize_once();
		init_print_load(&_load);
	}

	void TearDown() override
	{
		cpuload_monitor_stop();
		BoardTest::TearDown();
	}

	std::vector<std::string> report()
	{
		Report r;
		print_load_buffer(r.buffer, sizeof(r.buffer), collect, &r, &_load);
		return r.lines;
	}

	// The names of the report's task lines, which must have the task format.
	static std::vector<std::string> task_names(const std::vector<std::string> &lines)
	{
		std::vector<std::string> names;
		const std::regex task_line(R"(^ *\d+ .{24} +\d+ +\d+\.\d{3} +\d+/ *\d+ +\d+ \( *\d+\)  \S+ +\d+$)");

		for (size_t i = 1; i < lines.size() && lines[i].rfind("Processes:", 0) != 0; i++) {
			EXPECT_TRUE(std::regex_match(lines[i], task_line)) << lines[i];
			std::string name = lines[i].substr(5, 24);
			name.erase(name.find_last_not_of(' ') + 1);
			names.push_back(name);
		}

		return names;
	}

	print_load_s _load{};
};

sem_t g_release;

int sleeper(int, char **)
{
	while (sem_wait(&g_release) != 0) {}

	return 0;
}

// Busy 300 us of every millisecond (a busy wait holds the processor while
// the simulated clock moves), asleep for the rest, until released.
tav::atomic<bool> g_stop_worker{false};

int worker(int, char **)
{
	while (!g_stop_worker.load()) {
		usleep(700);
		up_udelay(300);
	}

	return 0;
}

// The report's CPU(%) of the task line that names `name`, or -1.
float load_of(const std::vector<std::string> &lines, const std::string &name)
{
	for (const std::string &line : lines) {
		if (line.size() > 30 && line.compare(5, name.size(), name) == 0 && line[5 + name.size()] == ' ') {
			return std::stof(line.substr(39, 6));
		}
	}

	return -1.f;
}

} // namespace

TEST_F(CpuLoadTest, FirstTasksHaveSlots)
{
	EXPECT_EQ(system_load.total_count, 4);
	EXPECT_TRUE(system_load.initialized);

	for (pid_t pid = 0; pid < 4; pid++) {
		EXPECT_TRUE(system_load.tasks[pid].valid) << pid;
		EXPECT_EQ(system_load.tasks[pid].pid, pid);
	}
}

TEST_F(CpuLoadTest, ReportHasItsHeaderOneLinePerTaskAndTheTotals)
{
	emu::clock_advance(1000000);
	const std::vector<std::string> lines = report();
	ASSERT_GE(lines.size(), 9u);

	EXPECT_EQ(lines[0], " PID COMMAND                   CPU(ms) CPU(%)  USED/STACK PRIO(BASE) STATE FD");
	const std::vector<std::string> names = task_names(lines);
	ASSERT_GE(names.size(), 4u);
	EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
		  (std::vector<std::string> {"Idle Task", "hpwork", "lpwork", "init"}));
	const size_t n = names.size();
	// Header, tasks, processes, CPU usage, the board's DMA pool, uptime.
	ASSERT_EQ(lines.size(), 1 + n + 4);
	EXPECT_EQ(static_cast<int>(n), system_load.total_count);

	// The idle task stands for the interrupt stack; it is ready to run.
	EXPECT_NE(lines[1].find("    0/  768   0 (  0)  READY  0"), std::string::npos) << lines[1];

	char uptime[64];
	snprintf(uptime, sizeof(uptime), "Uptime: %.3fs total, ", static_cast<double>(hrt_absolute_time()) / 1e6);
	EXPECT_TRUE(std::regex_match(lines[n + 1], std::regex("Processes: " + std::to_string(n) +
			" total, \\d+ running, \\d+ sleeping"))) << lines[n + 1];
	EXPECT_TRUE(std::regex_match(lines[n + 2], std::regex(R"(CPU usage: \d+\.\d\d% tasks, \d+\.\d\d% sched, \d+\.\d\d% idle)")))
			<< lines[n + 2];
	EXPECT_EQ(lines[n + 3], "DMA Memory: 5120 total, 0 used 0 peak");
	EXPECT_EQ(lines[n + 4].rfind(uptime, 0), 0u) << lines[n + 4];
}

TEST_F(CpuLoadTest, NoTimeNoReport)
{
	emu::clock_advance(1000);
	EXPECT_FALSE(report().empty());
	EXPECT_TRUE(report().empty());
}

TEST_F(CpuLoadTest, TasksComeAndGo)
{
	emu::clock_advance(1000);
	const std::vector<std::string> before = task_names(report());
	const int count_before = system_load.total_count;

	sem_init(&g_release, 0, 0);
	char *argv[] = {const_cast<char *>("sleeper"), nullptr};
	const int pid = emu::task_spawn("sleeper", 100, 2048, sleeper, argv);
	ASSERT_GT(pid, 0);
	emu::clock_advance(1000);

	std::vector<std::string> with = before;
	with.push_back("sleeper");
	EXPECT_EQ(task_names(report()), with);
	EXPECT_EQ(system_load.total_count, count_before + 1);

	sem_post(&g_release);
	EXPECT_EQ(emu::task_join(pid), 0);
	emu::clock_advance(1000);
	EXPECT_EQ(task_names(report()), before);
	EXPECT_EQ(system_load.total_count, count_before);
	sem_destroy(&g_release);
}

// The report shows the share of time a task ran: 30 % for a task busy 300 us
// of every millisecond, the idle task the 70 % left, over two windows.
TEST_F(CpuLoadTest, LoadIsTheShareOfTimeTheTaskRan)
{
	emu::clock_advance(1000);
	report();   // the window starts here

	g_stop_worker.store(false);
	char *argv[] = {const_cast<char *>("worker"), nullptr};
	const int pid = emu::task_spawn("worker", 100, 2048, worker, argv);
	ASSERT_GT(pid, 0);

	for (int window = 0; window < 2; window++) {
		emu::clock_advance(100000);
		const std::vector<std::string> lines = report();
		EXPECT_FLOAT_EQ(load_of(lines, "worker"), 30.f) << window;
		EXPECT_FLOAT_EQ(load_of(lines, "Idle Task"), 70.f) << window;
	}

	// Run time is kept in milliseconds: 2 x 100 windows of 300 us.
	const std::vector<std::string> lines = report();
	g_stop_worker.store(true);
	emu::clock_advance(1000);
	EXPECT_EQ(emu::task_join(pid), 0);

	for (const std::string &line : lines) {
		if (line.find(" worker ") != std::string::npos) {
			EXPECT_EQ(std::stoi(line.substr(30, 8)), 60) << line;
		}
	}
}

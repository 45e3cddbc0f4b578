// CPU-load accounting and its report on an in-process board.

#include <tav_platform/cpuload.h>
#include <tav_platform/print_load.h>

#include <drivers/drv_hrt.h>
#include <emulation/task.h>

#include "board_fixture.h"

#include <cstdio>
#include <regex>
#include <semaphore.h>
#include <string>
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
	EXPECT_EQ(task_names(lines), (std::vector<std::string> {"Idle Task", "hpwork", "lpwork", "init"}));
	// Header, tasks, processes, CPU usage, the board's DMA pool, uptime.
	EXPECT_EQ(lines.size(), 1u + 4u + 4u);

	// The idle task stands for the interrupt stack.
	EXPECT_NE(lines[1].find("    0/  768 "), std::string::npos) << lines[1];

	char uptime[64];
	snprintf(uptime, sizeof(uptime), "Uptime: %.3fs total, ", static_cast<double>(hrt_absolute_time()) / 1e6);
	// The idle task is ready to run, the others wait.
	EXPECT_EQ(lines[5], "Processes: 4 total, 1 running, 3 sleeping");
	EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(CPU usage: \d+\.\d\d% tasks, \d+\.\d\d% sched, \d+\.\d\d% idle)")))
			<< lines[6];
	EXPECT_EQ(lines[7], "DMA Memory: 5120 total, 0 used 0 peak");
	EXPECT_EQ(lines[8].rfind(uptime, 0), 0u) << lines[8];
}

TEST_F(CpuLoadTest, NoTimeNoReport)
{
	emu::clock_advance(1000);
	EXPECT_FALSE(report().empty());
	EXPECT_TRUE(report().empty());
}

TEST_F(CpuLoadTest, TasksComeAndGo)
{
	sem_init(&g_release, 0, 0);
	char *argv[] = {const_cast<char *>("sleeper"), nullptr};
	const int pid = emu::task_spawn("sleeper", 100, 2048, sleeper, argv);
	ASSERT_GT(pid, 0);
	emu::clock_advance(1000);

	std::vector<std::string> lines = report();
	EXPECT_EQ(task_names(lines), (std::vector<std::string> {"Idle Task", "hpwork", "lpwork", "init", "sleeper"}));
	EXPECT_EQ(system_load.total_count, 5);
	EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string & l) {
		return l.find("Processes: 5 total, ") == 0;
	}), lines.end());

	sem_post(&g_release);
	EXPECT_EQ(emu::task_join(pid), 0);
	emu::clock_advance(1000);
	lines = report();
	EXPECT_EQ(task_names(lines), (std::vector<std::string> {"Idle Task", "hpwork", "lpwork", "init"}));
	EXPECT_EQ(system_load.total_count, 4);
	sem_destroy(&g_release);
}

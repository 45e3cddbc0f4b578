// CPU-load accounting from the scheduler's notes: each task's runs are timed
// between its resume and its suspend (or stop) on the high-resolution clock.

#include <tav_platform/cpuload.h>

#include <drivers/drv_hrt.h>
#include <tav_arch/chip.h>

#include <string.h>

struct system_load_s system_load;
tav::atomic<int> cpuload_monitor_all_count{0};

namespace
{

constexpr pid_t IDLE_PID = 0;
constexpr pid_t FIRST_TASKS = 4;   // idle, hpwork, lpwork, init

// The slots change only with interrupts masked: the notes come from the
// scheduler of every task.
using CriticalSection = InterruptMask;

int slot_of(pid_t pid)
{
	for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
		if (system_load.tasks[i].valid && system_load.tasks[i].pid == pid) {
			return i;
		}
	}

	return -1;
}

// The slot of a task the notes name; null before accounting starts and for
// a task without a slot (critical section held).
system_load_taskinfo_s *noted_slot(const struct tcb_s *tcb)
{
	const int slot = system_load.initialized ? slot_of(tcb->pid) : -1;
	return (slot >= 0) ? &system_load.tasks[slot] : nullptr;
}

// Adds the task's run up to `now` and goes on timing from there.
void account_run(system_load_taskinfo_s &info, uint64_t now)
{
	if (!info.running || now <= info.run_start) {
		return;
	}

	const uint64_t used = now - info.run_start;
	info.run_start = now;
	system_load.busy_time += used;

	if (cpuload_monitor_all_count.load() > 0) {
		info.total_runtime += used;
	}
}

// Critical section held.
void enter_task(pid_t pid, struct tcb_s *tcb)
{
	if (slot_of(pid) >= 0) {
		return;
	}

	for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
		system_load_taskinfo_s &info = system_load.tasks[i];

		if (!info.valid) {
			memset(&info, 0, sizeof(info));
			info.pid = pid;
			info.tcb = tcb;
			info.valid = true;
			system_load.total_count++;
			return;
		}
	}
}

// The tasks that run already when accounting starts.
struct Existing {
	pid_t pids[CONFIG_MAX_TASKS];
	struct tcb_s *tcbs[CONFIG_MAX_TASKS];
	int count;
};

void collect_task(struct tcb_s *tcb, void *arg)
{
	Existing *existing = static_cast<Existing *>(arg);

	if (existing->count < CONFIG_MAX_TASKS) {
		existing->pids[existing->count] = tcb->pid;
		existing->tcbs[existing->count] = tcb;
		existing->count++;
	}
}

} // namespace

void cpuload_initialize_once()
{
	{
		CriticalSection cs;
		memset(&system_load, 0, sizeof(system_load));

		for (pid_t pid = 0; pid < FIRST_TASKS; pid++) {
			system_load_taskinfo_s &info = system_load.tasks[pid];
			info.pid = pid;
			info.tcb = nxsched_get_tcb(pid);
			info.valid = true;
		}

		system_load.total_count = FIRST_TASKS;
		system_load.start_time = hrt_absolute_time();
		system_load.sample_time = system_load.start_time;
		system_load.initialized = true;
	}

	// Tasks started from here on come through their start notes.
	Existing existing{};
	sched_lock();
	nxsched_foreach(collect_task, &existing);
	sched_unlock();

	CriticalSection cs;

	for (int i = 0; i < existing.count; i++) {
		enter_task(existing.pids[i], existing.tcbs[i]);
	}
}

void sched_note_start(struct tcb_s *tcb)
{
	CriticalSection cs;

	if (system_load.initialized) {
		enter_task(tcb->pid, tcb);
	}
}

void sched_note_stop(struct tcb_s *tcb)
{
	CriticalSection cs;

	if (system_load_taskinfo_s *info = noted_slot(tcb)) {
		account_run(*info, hrt_absolute_time());
		memset(info, 0, sizeof(*info));
		system_load.total_count--;
	}
}

void sched_note_suspend(struct tcb_s *tcb)
{
	CriticalSection cs;

	if (system_load_taskinfo_s *info = noted_slot(tcb)) {
		account_run(*info, hrt_absolute_time());
		info->running = false;
	}
}

void sched_note_resume(struct tcb_s *tcb)
{
	CriticalSection cs;

	if (system_load_taskinfo_s *info = noted_slot(tcb)) {
		info->running = true;
		info->run_start = hrt_absolute_time();
	}
}

void cpuload_sample()
{
	CriticalSection cs;

	if (!system_load.initialized) {
		return;
	}

	const uint64_t now = hrt_absolute_time();

	for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
		if (system_load.tasks[i].valid) {
			account_run(system_load.tasks[i], now);
		}
	}

	// The idle task has the time no task used (one core).
	const uint64_t elapsed = now - system_load.sample_time;
	system_load.sample_time = now;
	const int idle = slot_of(IDLE_PID);

	if (idle >= 0 && elapsed > system_load.busy_time) {
		system_load.tasks[idle].total_runtime += elapsed - system_load.busy_time;
	}

	system_load.busy_time = 0;
}

void cpuload_monitor_start()
{
	if (cpuload_monitor_all_count.fetch_add(1) == 0) {
		cpuload_sample();
		CriticalSection cs;
		system_load.start_time = hrt_absolute_time();

		for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
			if (system_load.tasks[i].pid != IDLE_PID) {
				system_load.tasks[i].total_runtime = 0;
			}
		}
	}
}

void cpuload_monitor_stop()
{
	if (cpuload_monitor_all_count.fetch_sub(1) <= 1) {
		cpuload_monitor_all_count.store(0);
	}
}

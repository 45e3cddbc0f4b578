// CPU-load accounting on the emulated OS: slots follow the OS's tasks, run
// times come from the processor time of each task's thread.

#include <tav_platform/cpuload.h>

#include <drivers/drv_hrt.h>

#include <string.h>

struct system_load_s system_load;
tav::atomic<int> cpuload_monitor_all_count{0};

namespace
{

constexpr pid_t IDLE_PID = 0;
constexpr pid_t FIRST_TASKS = 4;   // idle, hpwork, lpwork, init

int slot_of(pid_t pid)
{
	for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
		if (system_load.tasks[i].valid && system_load.tasks[i].pid == pid) {
			return i;
		}
	}

	return -1;
}

// One sample: the live tasks' processor time, and whether each slot's task still lives.
struct Sample {
	bool alive[CONFIG_MAX_TASKS];
	uint64_t task_time;   // processor time used by the tasks since the last sample
};

void sample_task(struct tcb_s *tcb, void *arg)
{
	Sample *sample = static_cast<Sample *>(arg);
	int slot = slot_of(tcb->pid);

	if (slot < 0) {
		sched_note_start(tcb);
		slot = slot_of(tcb->pid);

		if (slot < 0) {
			return;   // every slot taken
		}
	}

	system_load_taskinfo_s &info = system_load.tasks[slot];
	info.tcb = tcb;
	sample->alive[slot] = true;

	if (tcb->pid == IDLE_PID) {
		return;
	}

	const uint64_t cpu = nxsched_cputime_us(tcb);

	if (cpu > info.cpu_time_last) {
		const uint64_t used = cpu - info.cpu_time_last;
		info.cpu_time_last = cpu;
		sample->task_time += used;

		if (cpuload_monitor_all_count.load() > 0) {
			info.total_runtime += used;
		}
	}
}

} // namespace

void cpuload_initialize_once()
{
	memset(&system_load, 0, sizeof(system_load));

	for (pid_t pid = 0; pid < FIRST_TASKS; pid++) {
		system_load_taskinfo_s &info = system_load.tasks[pid];
		info.pid = pid;
		info.tcb = nxsched_get_tcb(pid);
		info.valid = true;
		info.cpu_time_last = (info.tcb != nullptr) ? nxsched_cputime_us(info.tcb) : 0;
	}

	system_load.total_count = FIRST_TASKS;
	system_load.start_time = hrt_absolute_time();
	system_load.sample_time = system_load.start_time;
	system_load.initialized = true;
}

void sched_note_start(struct tcb_s *tcb)
{
	if (!system_load.initialized) {
		return;
	}

	for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
		system_load_taskinfo_s &info = system_load.tasks[i];

		if (!info.valid) {
			info.total_runtime = 0;
			info.cpu_time_last = 0;   // all its processor time is new
			info.pid = tcb->pid;
			info.tcb = tcb;
			info.valid = true;
			system_load.total_count++;
			return;
		}
	}
}

void sched_note_stop(struct tcb_s *tcb)
{
	if (!system_load.initialized) {
		return;
	}

	const int slot = slot_of(tcb->pid);

	if (slot >= 0) {
		memset(&system_load.tasks[slot], 0, sizeof(system_load.tasks[slot]));
		system_load.total_count--;
	}
}

void cpuload_sample()
{
	if (!system_load.initialized) {
		return;
	}

	Sample sample{};
	nxsched_foreach(sample_task, &sample);

	// Tasks that ended since the last sample leave their slots.
	for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
		if (system_load.tasks[i].valid && !sample.alive[i]) {
			struct tcb_s gone{};
			gone.pid = system_load.tasks[i].pid;
			sched_note_stop(&gone);
		}
	}

	// The idle task has the time no task used (one core).
	const uint64_t now = hrt_absolute_time();
	const uint64_t elapsed = now - system_load.sample_time;
	system_load.sample_time = now;
	const int idle = slot_of(IDLE_PID);

	if (idle >= 0 && elapsed > sample.task_time) {
		system_load.tasks[idle].total_runtime += elapsed - sample.task_time;
	}
}

void cpuload_monitor_start()
{
	if (cpuload_monitor_all_count.fetch_add(1) == 0) {
		sched_lock();
		cpuload_sample();
		system_load.start_time = hrt_absolute_time();

		for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
			if (system_load.tasks[i].pid != IDLE_PID) {
				system_load.tasks[i].total_runtime = 0;
			}
		}

		sched_unlock();
	}
}

void cpuload_monitor_stop()
{
	if (cpuload_monitor_all_count.fetch_sub(1) <= 1) {
		cpuload_monitor_all_count.store(0);
	}
}

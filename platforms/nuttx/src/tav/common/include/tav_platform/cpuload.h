#pragma once

// CPU-load accounting: one slot per task (slot 0 is the idle task) with the
// run time the task used since the monitoring window opened. Monitoring is
// active while at least one user has started it.
//
// Run times come from the scheduler's notes: a task's run starts when it is
// resumed and ends when it is suspended or stops, timed on the high-resolution
// clock. The idle task gets the elapsed time no task used (one core), added
// up whenever the slots are sampled.

#include <nuttx/sched.h>
#include <nuttx/sched_note.h>
#include <tav_platform_common/atomic.h>

#include <stdint.h>

struct system_load_taskinfo_s {
	uint64_t total_runtime;   // us used in the window (the idle task: since start-up)
	uint64_t run_start;       // while running: when its run began (accounted up to there)
	bool running;
	pid_t pid;                // the task of the slot (tcb is valid only while it lives)
	struct tcb_s *tcb;
	bool valid;
};

struct system_load_s {
	uint64_t start_time;      // when the window opened
	uint64_t sample_time;     // when run times were last sampled
	uint64_t busy_time;       // us the tasks ran since the last sample
	struct system_load_taskinfo_s tasks[CONFIG_MAX_TASKS];
	int total_count;          // tasks in slots
	int running_count;
	bool initialized;
};

extern struct system_load_s system_load;

// Users of the monitor.
extern tav::atomic<int> cpuload_monitor_all_count;

// Marks every slot free and enters the first tasks (ids 0..3), then the
// other tasks that already run. From then on the scheduler's notes keep the
// slots: at its start a task enters the first free slot (none free: it is
// not tracked), at its stop it leaves.
void cpuload_initialize_once();

// The first user opens a window: run times of all tasks but the idle task
// start again from 0.
void cpuload_monitor_start();
void cpuload_monitor_stop();

// Brings the run times up to now: the runs still going count up to here,
// the idle task gets the rest of the time since the last sample.
void cpuload_sample();

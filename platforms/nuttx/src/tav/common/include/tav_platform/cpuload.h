#pragma once

// CPU-load accounting: one slot per task (slot 0 is the idle task) with the
// run time the task used since the monitoring window opened. Monitoring is
// active while at least one user has started it.
//
// The emulated OS runs every task on a host thread and switches no context
// itself: a task's run time is the processor time its thread used, sampled
// whenever a report is built, and the idle task gets the rest of the elapsed
// time (one emulated core). Tasks are entered and removed at those samples
// too, through the start and stop hooks.

#include <nuttx/sched.h>
#include <tav_platform_common/atomic.h>

#include <stdint.h>

struct system_load_taskinfo_s {
	uint64_t total_runtime;   // us used in the window (the idle task: since start-up)
	uint64_t cpu_time_last;   // the thread's processor time at the last sample, us
	pid_t pid;                // the task of the slot (tcb is valid only while it lives)
	struct tcb_s *tcb;
	bool valid;
};

struct system_load_s {
	uint64_t start_time;      // when the window opened
	uint64_t sample_time;     // when run times were last sampled
	struct system_load_taskinfo_s tasks[CONFIG_MAX_TASKS];
	int total_count;          // tasks in slots
	int running_count;
	bool initialized;
};

extern struct system_load_s system_load;

// Users of the monitor.
extern tav::atomic<int> cpuload_monitor_all_count;

// Marks every slot free and enters the first tasks (ids 0..3).
void cpuload_initialize_once();

// A task enters the first free slot (none free: it is not tracked) / leaves its slot.
void sched_note_start(struct tcb_s *tcb);
void sched_note_stop(struct tcb_s *tcb);

// The first user opens a window: run times of all tasks but the idle task
// start again from 0.
void cpuload_monitor_start();
void cpuload_monitor_stop();

// Brings the slots up to date with the OS's tasks and their run times
// (called with the scheduler locked).
void cpuload_sample();

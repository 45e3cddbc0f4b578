#pragma once

// A thread-safe, deterministic stand-in for the emulation's clock, interrupts,
// registers and tasks, for unit tests of firmware code (timer, work queues,
// modules) and of the chip models without a booted board.
//
// - Time moves only through run_until/advance. Clock events run in time order
//   on the calling thread holding the interrupt mask, and interrupts raised
//   meanwhile run right after each event, still at its time.
// - The interrupt mask is one recursive lock; handlers run holding it, one at
//   a time, as soon as no thread holds the mask.
// - task_create runs the entry on a host thread (a task created while the
//   scheduler is locked starts at the unlock). task_delete only records the
//   request: a host thread cannot be cancelled, the test lets it end.
// - getpid() in a task gives its pid.
// - Thread attributes the firmware sets are recorded and mapped to what the
//   host accepts (stacks x16 and at least 64 KiB; policy and priority are not
//   applied), through link-time wrapping of the pthread calls.

#include <stdint.h>
#include <string>
#include <vector>

namespace fake_os
{

// Time `start_us`; no clock events, handlers, pending interrupts or peripherals.
// Only while no other thread uses the fake.
void reset(uint64_t start_us = 0);

// Runs every event due up to `t_us` and its interrupts, then sets the time to
// `t_us` (time never goes back).
void run_until(uint64_t t_us);
void advance(uint64_t us);
uint64_t now();

// Nesting depth of the interrupt-mask lock.
unsigned mask_depth();

// How often the handler of `irq` has run since reset.
unsigned irq_count(int irq);

struct Task {
	int pid;
	std::string name;
	int priority;           // as created, then as set by sched_setscheduler
	int policy;             // -1 until sched_setscheduler
	int stack_size;
	std::vector<std::string> argv;
	bool deleted;           // task_delete was called
	bool done;
	int status;
};

struct Thread {
	std::string name;       // set by pthread_setname_np; "" before
	int priority;           // from the attributes, -1 if none were set
	int policy;
	int stack_size;         // nominal, -1 if none was set
	bool ended;             // its start routine has returned
};

// Copies of the records, in creation order.
std::vector<Task> tasks();
std::vector<Thread> threads();

// Waits until the thread of that name created `index`-th (0 = the first)
// has ended; false when there is no such thread or it has not ended within
// 10 s of host time (a hang guard, not a measurement).
bool wait_thread_ended(const std::string &name, size_t index = 0);

// Number of clearenv calls, which the fake does not carry out.
int clearenv_count();

// Number of usleep calls so far (sleeps are the host's own).
unsigned usleep_count();

// With `on`, usleep returns at once: for waits that are known to run out.
void instant_sleeps(bool on);

// With `on`, threads made through pthread_create wait before their start
// routine until it is turned off again.
void hold_new_threads(bool on);

// Makes the next `count` task_create calls fail with errno `error`.
void fail_task_create(int count, int error);

} // namespace fake_os

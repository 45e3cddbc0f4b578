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
// - With inline_tasks(true), emu::task_spawn runs the entry at once on the
//   calling thread instead (descriptors 0-2 are saved and restored around
//   it, as a task gets copies of them): for the shell's tests.
// - getpid() in a task gives its pid.
// - The tav_* file calls work on a host folder standing for the board's "/"
//   once files_start() names it; before that no path exists.
// - Thread attributes the firmware sets are recorded and mapped to what the
//   host accepts (stacks x16 and at least 64 KiB; policy and priority are not
//   applied), through link-time wrapping of the pthread calls.

#include <stdint.h>
#include <string>
#include <sys/types.h>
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

// Makes the next `count` task_create (or task_spawn) calls fail with errno
// `error`.
void fail_task_create(int count, int error);

// Spawned tasks run inline, on the caller's thread (see above).
void inline_tasks(bool on);

// Drops the records of tasks that have ended (tasks() starts afresh) and
// the pending task_create failures.
void forget_ended_tasks();

// The file system over a host folder. Descriptors 0, 1, 2 read `in` and
// append to `out` and to `err` (host paths); a board path with a ".."
// component does not exist (it would leave the root).
void files_start(const std::string &root, const std::string &in, const std::string &out, const std::string &err);
// Closes every descriptor and forgets the devices; no path exists after it.
void files_stop();

// Gives a board path a file type (S_IFBLK, S_IFCHR) for stat. With host
// paths, opening it reads from `in` and writes to `out` (a terminal).
void files_add_device(const std::string &path, mode_t type, const std::string &in = "", const std::string &out = "");

// Number of open descriptors (leak checks).
int files_open_count();

// Files grow to at most `bytes` (a full card: writes beyond fail with
// ENOSPC); 0, the default, sets no limit.
void files_limit_size(off_t bytes);

} // namespace fake_os

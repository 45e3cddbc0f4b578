#pragma once

// Emulated tasks, as the shell and the firmware's task calls use them.

#include <stdint.h>

namespace emu
{

using task_main_t = int (*)(int argc, char *argv[]);

// Starts a task running entry(argc, argv) with its own copy of argv. The new
// task inherits copies of the creator's descriptors 0, 1 and 2 and its
// environment. Returns the pid, or a negative errno.
int task_spawn(const char *name, int priority, int stack_size, task_main_t entry, char *const argv[]);

// Waits for a task to end and returns its exit status (what its entry returned,
// or the status it gave exit()). Negative errno if pid is unknown.
int task_join(int pid);

// The pid of the calling emulated task or thread, -1 outside any.
int task_self();

// The name of an emulated task or thread as its record holds it (it changes
// when the task renames itself); null for an unknown pid.
const char *task_name(int pid);

} // namespace emu

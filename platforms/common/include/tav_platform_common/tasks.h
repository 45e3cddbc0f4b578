#pragma once

// Tasks of the firmware: spawning with a scheduling policy, deleting, and the
// calling task's name. Priorities are on the OS's 0..255 scale.

#include <sched.h>

#define SCHED_DEFAULT SCHED_FIFO
#ifndef SCHED_PRIORITY_MAX
#define SCHED_PRIORITY_MAX 255
#define SCHED_PRIORITY_MIN 1
#define SCHED_PRIORITY_DEFAULT 100
#endif

typedef int (*tav_main_t)(int argc, char *argv[]);

#ifdef __cplusplus
extern "C" {
#endif

// Starts a task running entry with the null-ended argv (argv[0] of the task is
// its name), an empty environment, the given policy and priority and a stack
// of stack_size bytes. Returns the task id, or a negative value with errno set.
int tav_task_spawn_cmd(const char *name, int scheduler, int priority, int stack_size, tav_main_t entry,
		       char *const argv[]);

// Deletes a task; it ends at its next blocking point. The OS's result.
int tav_task_delete(int pid);

// The calling task's name (null outside a task).
const char *tav_get_taskname(void);

#ifdef __cplusplus
}
#endif

#pragma once

// Calls of the board's operating system that POSIX does not have, as the
// firmware's OS-specific code (platforms/nuttx) makes them. The emulation
// implements them on its emulated tasks.

#include <semaphore.h>
#include <sys/types.h>

extern "C" {

typedef int (*main_t)(int argc, char *argv[]);

// Creates and starts a task: its name (24 characters kept), priority 0..255,
// nominal stack size in bytes, entry, and a null-ended argument list that is
// copied (the task's argv[0] is its name, followed by these). The task gets
// copies of the creator's descriptors 0-2 and its environment. Returns the
// pid, or -1 with errno set.
int task_create(const char *name, int priority, int stack_size, main_t entry, char *const argv[]);

// Deletes a task: it is cancelled at its next emulated blocking point (sleep,
// semaphore or mutex wait, poll, read); locks it holds stay held. 0, or -1
// with errno set (ESRCH for an unknown pid).
int task_delete(pid_t pid);

// The scheduler lock, recursive: a task created while it is held starts
// running only after the matching unlock.
int sched_lock(void);
int sched_unlock(void);

// Priority protocol of a semaphore. Recorded; the emulation has no priority
// inheritance.
#define SEM_PRIO_NONE    0
#define SEM_PRIO_INHERIT 1
#define SEM_PRIO_PROTECT 2
int sem_setprotocol(sem_t *sem, int protocol);

}

namespace emu
{

// The name of an emulated task or thread as its record holds it (it changes
// when the task renames itself); null for an unknown pid.
const char *task_name(int pid);

} // namespace emu

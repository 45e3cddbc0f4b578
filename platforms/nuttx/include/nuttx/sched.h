#pragma once

// Task records and task calls of the operating system: creation, the task
// records and their walk, the scheduler lock. Every task and thread has one
// record.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define CONFIG_TASK_NAME_SIZE 24
#define CONFIG_MAX_TASKS 128

// Task states, as `ps` shows them.
#define TSTATE_TASK_INVALID 0
#define TSTATE_TASK_PENDING 1
#define TSTATE_TASK_READYTORUN 2
#define TSTATE_TASK_RUNNING 3
#define TSTATE_TASK_INACTIVE 4
#define TSTATE_WAIT_SEM 5
#define TSTATE_WAIT_SIG 6

// Kinds of record.
#define TCB_FLAG_TTYPE_TASK 0
#define TCB_FLAG_TTYPE_PTHREAD 1
#define TCB_FLAG_TTYPE_KERNEL 2

#define SCHED_PRIORITY_MAX 255
#define SCHED_PRIORITY_MIN 1
#define SCHED_PRIORITY_DEFAULT 100

struct tcb_s {
	pid_t pid;
	pid_t group_pid;              // pid of the task that owns this thread
	uint8_t sched_priority;       // current priority
	uint8_t base_priority;
	uint8_t task_state;           // TSTATE_*
	uint8_t ttype;                // TCB_FLAG_TTYPE_*
	int policy;                   // SCHED_FIFO, SCHED_RR, SCHED_OTHER
	size_t adj_stack_size;        // nominal stack size the firmware asked for
	void *stack_base_ptr;         // lowest address of its real stack
	size_t real_stack_size;
	char name[CONFIG_TASK_NAME_SIZE + 1];
};

typedef int (*main_t)(int argc, char *argv[]);
typedef void (*nxsched_foreach_t)(struct tcb_s *tcb, void *arg);

#ifdef __cplusplus
extern "C" {
#endif

// Creates a task running entry(argc, argv) with argv[0] = name followed by
// `argv` (null-terminated, may be null). Returns the pid, or -1 with errno.
int task_create(const char *name, int priority, int stack_size, main_t entry, char *const argv[]);
// Deletes a task: it ends at its next blocking point. 0, or -1 with errno.
int task_delete(pid_t pid);

struct tcb_s *nxsched_self(void);
struct tcb_s *nxsched_get_tcb(pid_t pid);
// Calls `handler` for every live task and thread (registry locked: the handler
// must not create or end tasks, nor mask interrupts).
void nxsched_foreach(nxsched_foreach_t handler, void *arg);

// Real stack use of a thread, in bytes (measured against the fill pattern).
size_t up_check_tcbstack(struct tcb_s *tcb);

// Number of open descriptors of the task group the record belongs to.
int nxsched_open_files(struct tcb_s *tcb);

void sched_lock(void);
void sched_unlock(void);
int sched_lockcount(void);

#ifdef __cplusplus
}
#endif

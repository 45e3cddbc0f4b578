#pragma once

// Tasks of the OS: creation, the task records and their walk, the scheduler lock.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define CONFIG_TASK_NAME_SIZE 24
#define CONFIG_MAX_TASKS 128

#define TSTATE_TASK_INVALID 0
#define TSTATE_TASK_PENDING 1
#define TSTATE_TASK_READYTORUN 2
#define TSTATE_TASK_RUNNING 3
#define TSTATE_TASK_INACTIVE 4
#define TSTATE_WAIT_SEM 5
#define TSTATE_WAIT_SIG 6

#define TCB_FLAG_TTYPE_TASK 0
#define TCB_FLAG_TTYPE_PTHREAD 1
#define TCB_FLAG_TTYPE_KERNEL 2

#define SCHED_PRIORITY_MAX 255
#define SCHED_PRIORITY_MIN 1
#define SCHED_PRIORITY_DEFAULT 100

struct tcb_s {
	pid_t pid;
	pid_t group_pid;
	uint8_t sched_priority;
	uint8_t base_priority;
	uint8_t task_state;
	uint8_t ttype;
	int policy;
	size_t adj_stack_size;   // the stack size the task asked for
	void *stack_base_ptr;    // lowest address of its stack
	size_t real_stack_size;  // the stack's size as allocated
	char name[CONFIG_TASK_NAME_SIZE + 1];
};

typedef int (*main_t)(int argc, char *argv[]);
typedef void (*nxsched_foreach_t)(struct tcb_s *tcb, void *arg);

#ifdef __cplusplus
extern "C" {
#endif

int task_create(const char *name, int priority, int stack_size, main_t entry, char *const argv[]);
int task_delete(pid_t pid);
struct tcb_s *nxsched_self(void);
struct tcb_s *nxsched_get_tcb(pid_t pid);
void nxsched_foreach(nxsched_foreach_t handler, void *arg);
size_t up_check_tcbstack(struct tcb_s *tcb);
int nxsched_open_files(struct tcb_s *tcb);
void sched_lock(void);
void sched_unlock(void);
int sched_lockcount(void);

#ifdef __cplusplus
}
#endif

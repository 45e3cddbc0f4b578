// Task spawning, deletion and names on the board's OS.

#include <tav_platform_common/tasks.h>

#include <nuttx/sched.h>

#include <sched.h>
#include <stdlib.h>

extern "C" int tav_task_spawn_cmd(const char *name, int scheduler, int priority, int stack_size, tav_main_t entry,
				  char *const argv[])
{
	// The new task starts only once its policy is set.
	sched_lock();

	// Tasks inherit the creator's environment: a module starts with none.
	clearenv();

	const int pid = task_create(name, priority, stack_size, entry, argv);

	if (pid > 0) {
		sched_param param{};
		param.sched_priority = priority;
		sched_setscheduler(pid, scheduler, &param);
	}

	sched_unlock();
	return pid;
}

extern "C" int tav_task_delete(int pid)
{
	return task_delete(pid);
}

extern "C" const char *tav_get_taskname(void)
{
	const tcb_s *self = nxsched_self();
	return (self != nullptr) ? self->name : nullptr;
}

// A single function run once on a queue, with a wait for its end.

#include <tav_platform_common/tav_work_queue/WorkItemSingleShot.hpp>

#include <nuttx/semaphore.h>

#include <errno.h>

namespace tav
{

// Runs one function on a work queue; once the item is queued, wait() blocks until the function has
// returned.
WorkItemSingleShot::WorkItemSingleShot(const wq_config_t &config, worker_method method, void *argument) :
	WorkItem("<single_shot>", config),
	_argument(argument),
	_method(method)
{
	sem_init(&_sem, 0, 0);
	// The semaphore signals between threads and has no owner, so priority inheritance is off.
	sem_setprotocol(&_sem, SEM_PRIO_NONE);
}

WorkItemSingleShot::WorkItemSingleShot(const WorkItem &work_item, worker_method method, void *argument) :
	WorkItem("<single_shot>", work_item),
	_argument(argument),
	_method(method)
{
	sem_init(&_sem, 0, 0);
	sem_setprotocol(&_sem, SEM_PRIO_NONE);
}

WorkItemSingleShot::~WorkItemSingleShot()
{
	sem_destroy(&_sem);
}

void WorkItemSingleShot::wait()
{
	// A signal handler interrupting the wait must not end it early.
	while (sem_wait(&_sem) != 0 && errno == EINTR) {}
}

void WorkItemSingleShot::Run()
{
	_method(_argument);
	sem_post(&_sem);
}

} // namespace tav

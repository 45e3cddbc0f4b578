// A work queue: its run queue, attached items and thread loop.

#include <tav_platform_common/tav_work_queue/WorkQueue.hpp>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>

#include <containers/LockGuard.hpp>
#include <nuttx/semaphore.h>
#include <tav_arch/chip.h>

#include <errno.h>
#include <pthread.h>

namespace tav
{

namespace
{

void wait_retrying(sem_t *sem)
{
	while (sem_wait(sem) != 0 && errno == EINTR) {}
}

} // namespace

WorkQueue::WorkQueue(const wq_config_t &config) :
	_config(config),
	_thread(pthread_self())
{
	// The thread that constructs the queue is the queue's.
	pthread_setname_np(pthread_self(), _config.name);

	sem_init(&_process_lock, 0, 0);
	sem_setprotocol(&_process_lock, SEM_PRIO_NONE);

	sem_init(&_exit_lock, 0, 1);
	sem_setprotocol(&_exit_lock, SEM_PRIO_NONE);
}

WorkQueue::~WorkQueue()
{
	const irqstate_t flags = up_irq_save();

	// A detach that is still finishing completes first.
	wait_retrying(&_exit_lock);
	sem_destroy(&_exit_lock);
	sem_destroy(&_process_lock);

	up_irq_restore(flags);
}

bool WorkQueue::Attach(WorkItem *item)
{
	const irqstate_t flags = up_irq_save();

	if (!should_exit()) {
		_work_items.add(item);
		up_irq_restore(flags);
		return true;
	}

	up_irq_restore(flags);
	return false;
}

void WorkQueue::Detach(WorkItem *item)
{
	bool exiting = false;

	const irqstate_t flags = up_irq_save();
	bool empty;
	{
		LockGuard lg{_work_items.mutex()};
		_work_items.IntrusiveSortedList<WorkItem *>::remove(item);
		empty = _work_items.IntrusiveSortedList<WorkItem *>::empty();
	}

	if (empty) {
		// The last item left: the thread ends. The exit lock is held until
		// the flag is set and the thread signalled.
		wait_retrying(&_exit_lock);
		exiting = true;
		_should_exit.store(true);
		SignalWorkerThread();
	}

	up_irq_restore(flags);

	if (exiting) {
		sem_post(&_exit_lock);
	}
}

void WorkQueue::Add(WorkItem *item)
{
	const irqstate_t flags = up_irq_save();
	_q.push(item);
	up_irq_restore(flags);

	SignalWorkerThread();
}

void WorkQueue::Remove(WorkItem *item)
{
	const irqstate_t flags = up_irq_save();
	_q.remove(item);
	item->CancelDeferredRun();
	up_irq_restore(flags);
}

void WorkQueue::SignalWorkerThread()
{
	int value = 0;

	if (sem_getvalue(&_process_lock, &value) == 0 && value <= 0) {
		sem_post(&_process_lock);
	}
}

void WorkQueue::Run()
{
	while (!should_exit()) {
		wait_retrying(&_process_lock);

		irqstate_t flags = up_irq_save();

		// Run every item queued, in queue order. An item queued again while
		// it runs runs once more afterwards. An item whose run on a queue it
		// left is still going on is held back; that queue queues it again.
		while (!_q.empty()) {
			WorkItem *work = _q.pop();

			if (!work->StartRun()) {
				continue;
			}

			_current = work;
			_current_left = false;
			up_irq_restore(flags);

			work->RunPreamble();
			work->Run();

			flags = up_irq_save();

			// Only an item that left (and so was not destroyed) is touched
			// after its run.
			if (_current_left) {
				work->EndRunElsewhere();
			}

			_current = nullptr;
		}

		up_irq_restore(flags);
	}
}

} // namespace tav

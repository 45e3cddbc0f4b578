#pragma once

// One work queue: a thread that runs the items queued on it one after
// another, in the order they were queued. The run queue is guarded by the
// interrupt mask, so that items can be queued from interrupts; the list of
// attached items by its own mutex. Lock order: interrupt mask, then the
// item-list mutex.

#include "WorkQueueConfigs.hpp"

#include <containers/BlockingList.hpp>
#include <containers/IntrusiveQueue.hpp>
#include <containers/IntrusiveSortedList.hpp>
#include <tav_platform_common/atomic.h>

#include <pthread.h>
#include <semaphore.h>

namespace tav
{

class WorkItem;

class WorkQueue : public IntrusiveSortedListNode<WorkQueue *>
{
public:
	explicit WorkQueue(const wq_config_t &wq_config);
	WorkQueue() = delete;
	WorkQueue(const WorkQueue &) = delete;
	WorkQueue &operator=(const WorkQueue &) = delete;

	~WorkQueue();

	const wq_config_t &get_config() const { return _config; }
	const char *get_name() const { return _config.name; }

	// Adds the item to the attached items; false once the queue is ending.
	bool Attach(WorkItem *item);

	// Removes the item from the attached items; the last one ends the queue.
	void Detach(WorkItem *item);

	// Queues the item to run (once, however often it is added before it runs).
	// Safe in interrupt context.
	void Add(WorkItem *item);

	// Takes the item off the run queue (a run in progress is not affected).
	void Remove(WorkItem *item);

	// True when called from inside the item's run on this queue.
	bool RunningHere(const WorkItem *item) const
	{
		return pthread_equal(pthread_self(), _thread) && _current == item;
	}

	// From inside its run: the item left this queue, so another queue may be
	// asked to run it before this run ends. Or: it is destroyed, so nothing
	// of it may be touched after the run.
	void CurrentLeft(bool left) { _current_left = left; }

	// The queue loop of the thread, until the last item has left.
	void Run();

	bool should_exit() const { return _should_exit.load(); }

	// Manager's list order: highest priority first.
	bool operator<=(const WorkQueue &rhs) const { return _config.relative_priority >= rhs._config.relative_priority; }

private:
	// Wakes the thread; posts only when it is not signalled already.
	void SignalWorkerThread();

	IntrusiveQueue<WorkItem *> _q;
	sem_t _process_lock;
	sem_t _exit_lock;
	const wq_config_t &_config;
	BlockingList<WorkItem *> _work_items;
	tav::atomic_bool _should_exit{false};

	// The queue's own thread, and what it runs: used by that thread only.
	const pthread_t _thread;
	WorkItem *_current{nullptr};
	bool _current_left{false};
};

} // namespace tav

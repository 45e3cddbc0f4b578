#pragma once

// A work item: an object whose Run() is queued on a named work queue instead
// of owning a task. Items are attached to a queue (created on first use),
// queued by ScheduleNow() from tasks or interrupts, and run by the queue's
// thread one after another. An item never runs concurrently with itself,
// also when it moves to another queue from inside its run: the new queue
// holds it back until that run has ended.

#include "WorkQueue.hpp"
#include "WorkQueueConfigs.hpp"
#include "WorkQueueManager.hpp"

#include <containers/IntrusiveQueue.hpp>
#include <containers/IntrusiveSortedList.hpp>
#include <drivers/drv_hrt.h>
#include <tav_platform_common/atomic.h>

#include <stdint.h>
#include <string.h>

namespace tav
{

class WorkItem : public IntrusiveSortedListNode<WorkItem *>, public IntrusiveQueueNode<WorkItem *>
{
public:
	WorkItem() = delete;
	WorkItem(const WorkItem &) = delete;
	WorkItem &operator=(const WorkItem &) = delete;

	// Prints the run rate and mean interval since the statistics window
	// opened, then opens a new window.
	virtual void print_run_status();

	// Queues the item on its queue; nothing when it is not attached.
	// Safe in interrupt context and on any thread, also while the item
	// moves to another queue.
	void ScheduleNow();

	// Takes the item off its queue's run queue (a run in progress goes on).
	void ScheduleClear();

	// Detaches from the current queue (if any) and attaches to the queue of
	// the configuration, creating it when needed. Also the way to move to
	// another queue.
	bool Init(const wq_config_t &config);

	// Detaches from the queue; the last item ends the queue's thread.
	void Deinit();

	const char *ItemName() const { return _item_name; }

	// Seconds since the statistics window opened.
	float elapsed_time() const;
	// Runs per second in the window (0 until two runs were seen).
	float average_rate() const;
	// Mean microseconds between runs, whole (0 without a rate).
	float average_interval() const;

	// Item-list order: by name.
	bool operator<=(const WorkItem &rhs) const { return strcmp(ItemName(), rhs.ItemName()) <= 0; }

protected:
	// Attaches to the queue of the configuration; logs "init failed" when
	// that fails.
	explicit WorkItem(const char *name, const wq_config_t &config);

	// Attaches to the queue of another item, if it has one.
	explicit WorkItem(const char *name, const WorkItem &work_item);

	virtual ~WorkItem();

	virtual void Run() = 0;

	hrt_abstime _time_first_run{0};
	const char *_item_name;
	uint32_t _run_count{0};

private:
	friend class WorkQueue;

	// Where a run of the item stands when it left its queue during that run.
	// Only such items leave kIdle; all changes are made with interrupts
	// masked.
	enum RunState : uint32_t {
		kIdle = 0,
		kRunningElsewhere = 1,   // the run goes on, on the queue it left
		kDeferred = 2,           // ... and a queue was asked to run it meanwhile
	};

	// Called by a queue that took the item off its run queue: true when it
	// may run now; otherwise the run is held back until the run elsewhere
	// ends. Interrupts masked.
	bool StartRun()
	{
		if (_run_state.load() == kIdle) {
			return true;
		}

		_run_state.store(kDeferred);
		return false;
	}

	// A held-back run is dropped when the item is taken off its run queue.
	// Interrupts masked.
	void CancelDeferredRun()
	{
		if (_run_state.load() == kDeferred) {
			_run_state.store(kRunningElsewhere);
		}
	}

	// Called by the queue that the item left, after that run: the item is
	// free to run again; a run held back meanwhile is queued on its current
	// queue. Interrupts masked.
	void EndRunElsewhere();

	// Statistics of one run, just before it.
	void RunPreamble()
	{
		if (_run_count == 0) {
			_time_first_run = hrt_absolute_time();
			_run_count = 1;

		} else {
			_run_count++;
		}
	}

	// The queue the item is attached to. Changed by the item's owner with
	// interrupts masked, and read with them masked by every other thread:
	// a queue read so stays valid, and does not get the item once the item
	// has left it, until the mask is given back.
	WorkQueue *_wq{nullptr};

	// The queue whose run of the item is still going on after the item left
	// it; null otherwise. Used by that queue's thread only.
	WorkQueue *_left_queue{nullptr};
	tav::atomic<uint32_t> _run_state{kIdle};
};

} // namespace tav

// Kernel work queues HPWORK and LPWORK.
#include <emulation/os/kernel.h>
#include <emulation/os/tcb.h>
#include <emulation/os/workqueue.h>

#include <cerrno>
#include <nuttx/clock.h>
#include <nuttx/wqueue.h>

namespace emu
{
namespace
{
// Each queue is a linked list of the callers' own work_s items, served by one task. work_queue()
// starts that task if needed, inserts the item and wakes the task; run_queue() runs the head once
// it is due, or blocks until then. A non-null worker field marks an item as queued. kernel::lock()
// guards the lists and the items, and is released while a worker runs.
struct Queue {
	const char *name;
	int priority;
	work_s *head{nullptr}; // sorted by due time, in queueing order for equal times
	bool started{false};
	uintptr_t key() const { return (uintptr_t)this; }
};

Queue g_queues[NWORKERS] = {{"hpwork", 224}, {"lpwork", 50}};
// Created with new and never deleted, so it stays usable while static objects are destroyed at
// exit.
HostMutex &g_start_lock = *new HostMutex(false);

bool remove_locked(Queue &q, work_s *w)
{
	// p points at the link that leads to the item, so the head and a later item are unlinked by
	// the same assignment.
	for (work_s **p = &q.head; *p; p = &(*p)->next) {
		if (*p == w) {
			*p = w->next;
			w->next = nullptr;
			return true;
		}
	}

	return false;
}

void insert_locked(Queue &q, work_s *w)
{
	work_s **p = &q.head;

	// Passing equal times keeps queueing order: with b due at 2000 and a at 5000, a new c due at
	// 2000 goes between them.
	while (*p && (*p)->due_us <= w->due_us) {
		p = &(*p)->next;
	}

	w->next = *p;
	*p = w;
}

int run_queue(Queue &q)
{
	HostMutex &k = kernel::lock();
	k.lock();

	for (;;) {
		// Read afresh in each round, because the list may have changed while the lock was
		// released.
		work_s *w = q.head;

		if (w && w->due_us <= kernel::now_us()) {
			q.head = w->next;
			w->next = nullptr;
			// Copied out under the lock: once it is released, the item may be queued again with
			// other values.
			worker_t fn = w->worker;
			void *arg = w->arg;
			w->worker = nullptr; // available: the worker may queue it again
			k.unlock();
			fn(arg);
			k.lock();
			continue;
		}

		kernel::Deadline d;

		// The head is due first, so its time serves for the whole list. If an earlier item arrives
		// meanwhile, work_queue() wakes the task to look again.
		if (w) {
			d.kind = kernel::Deadline::Emulated;
			d.value = w->due_us;
		}

		if (kernel::block_locked(q.key(), d, TSTATE_WAIT_SEM) == ECANCELED) {
			break;
		}
	}

	k.unlock();
	kernel::check_cancel();
	return 0;
}

int hp_main(int, char **) { return run_queue(g_queues[HPWORK]); }
int lp_main(int, char **) { return run_queue(g_queues[LPWORK]); }

int start_queue(int qid, pid_t pid)
{
	HostLock l(g_start_lock);
	Queue &q = g_queues[qid];

	// Tested under the lock, so two callers arriving together do not start two tasks for one
	// queue.
	if (q.started) {
		return 0;
	}

	char *argv[] = {const_cast<char *>(q.name), nullptr};
	int r = tasks::start(q.name, q.priority, SCHED_FIFO, 2048, false, qid == HPWORK ? hp_main : lp_main, argv, nullptr,
			     nullptr, nullptr, pid);

	// After a failure the flag stays false, and the next work_queue() call tries again.
	if (r >= 0) {
		q.started = true;
	}

	return r < 0 ? r : 0;
}
} // namespace

namespace workqueue
{
int start(pid_t hp_pid, pid_t lp_pid)
{
	int r = start_queue(HPWORK, hp_pid);
	return r < 0 ? r : start_queue(LPWORK, lp_pid);
}

void reset()
{
	HostLock l(g_start_lock);
	HostLock k(kernel::lock());

	for (Queue &q : g_queues) {
		while (q.head) {
			// The items belong to their callers, so they are unlinked and marked available, not
			// freed.
			work_s *w = q.head;
			q.head = w->next;
			w->next = nullptr;
			w->worker = nullptr;
		}

		q.started = false;
	}
}
} // namespace workqueue
} // namespace emu

using namespace emu;

extern "C" {

int work_queue(int qid, struct work_s *work, worker_t worker, void *arg, clock_t delay)
{
	if (qid < 0 || qid >= NWORKERS || !work || !worker) {
		return -EINVAL;
	}

	if (!g_queues[qid].started) {
		// Called before the kernel lock is taken: reset() takes g_start_lock first, and the
		// opposite order here could deadlock.
		start_queue(qid, -1);
	}

	HostLock k(kernel::lock());
	Queue &q = g_queues[qid];

	if (work->worker) {
		remove_locked(q, work);
	}

	work->worker = worker;
	work->arg = arg;
	// Rounded down to a tick, so the delay counts from the start of the current tick: with 1000 µs
	// ticks, 3 ticks at 12345 µs are due at 15000. A delay of 0 is due at once.
	work->qtime = (clock_t)(kernel::now_us() / USEC_PER_TICK);
	work->delay = delay < 0 ? 0 : delay;
	work->due_us = ((uint64_t)work->qtime + (uint64_t)work->delay) * USEC_PER_TICK;
	insert_locked(q, work);
	kernel::wake_locked(q.key(), 1);
	return 0;
}

int work_cancel(int qid, struct work_s *work)
{
	if (qid < 0 || qid >= NWORKERS || !work) {
		return -EINVAL;
	}

	HostLock k(kernel::lock());

	// run_queue() clears the worker before calling it, so an item already running gives -ENOENT;
	// the call does not wait for it to finish.
	if (!work->worker || !remove_locked(g_queues[qid], work)) {
		return -ENOENT;
	}

	work->worker = nullptr;
	return 0;
}

bool work_available(struct work_s *work)
{
	HostLock k(kernel::lock());
	return work->worker == nullptr;
}

} // extern "C"

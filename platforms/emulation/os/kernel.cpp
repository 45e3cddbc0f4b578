/*
 * Blocks and wakes threads on address keys, hands out the single simulated processor and moves the
 * emulated clock. block_locked puts the caller's Waiter on one list and sleeps on that waiter's
 * own condition; wake_locked, a passed deadline or clock expiry takes it off through
 * wake_waiter_locked. g_running ties this to time: the run loop steps the clock only once it is 0
 * and interrupts are idle. In simulated mode a woken thread must also win the processor before it
 * goes on. The lists, g_running and the processor's owner are guarded by g_lock.
 */
#include <emulation/os/kernel.h>

#include <emulation/os/tcb.h>

#include <atomic>
#include <cerrno>
#include <nuttx/sched.h>
#include <nuttx/sched_note.h>

namespace emu
{
namespace kernel
{
namespace
{

// Allocated and never deleted, so threads that outlive static destruction at process exit can
// still use both objects.
HostMutex &g_lock = *new HostMutex(false);
HostCond &g_idle_cv = *new HostCond();

thread_local Tcb *t_self = nullptr;
thread_local bool t_irq_thread = false;

struct HostWaiter {
	Waiter w;
};
// Host threads wait here with `counted` false, so they neither hold up the simulated clock nor
// queue for the processor.
thread_local HostWaiter t_host_waiter;

// Blocked waiters, in blocking order.
Waiter *g_head = nullptr;
Waiter *g_tail = nullptr;

// Emulated threads that are not blocked in an emulated wait.
int g_running = 0;

// The processor's holder and the threads waiting for it (simulated clock).
Waiter *g_cpu_owner = nullptr;
// Unordered: new entries go in at the head, and cpu_dispatch_locked picks by priority and then by
// cpu_seq.
Waiter *g_cpu_queue = nullptr;
uint64_t g_cpu_seq = 0;
// Set while expiry wakes several waiters: they all join the queue before
// the processor is given to the first of them.
bool g_cpu_hold_dispatch = false;

std::atomic<int> g_mode{(int)ClockMode::Real};
std::atomic<uint64_t> g_sim_ns{0};
std::atomic<uint64_t> g_start_ns{host_monotonic_ns()};
std::atomic<uint64_t> g_rtc_base_ns{host_realtime_ns()}; // RTC at emulated time 0

Waiter &self_waiter()
{
	if (t_self) {
		Waiter &w = t_self->waiter;
		w.counted = true;
		w.tcb = t_self;
		return w;
	}

	return t_host_waiter.w;
}

// Appending at the tail is what lets wake_locked serve the oldest waiter first by walking from the
// head.
void link(Waiter *w)
{
	w->prev = g_tail;
	w->next = nullptr;

	if (g_tail) {
		g_tail->next = w;

	} else {
		g_head = w;
	}

	g_tail = w;
	w->linked = true;
}

void unlink(Waiter *w)
{
	if (!w->linked) {
		return;
	}

	if (w->prev) {
		w->prev->next = w->next;

	} else {
		g_head = w->next;
	}

	if (w->next) {
		w->next->prev = w->prev;

	} else {
		g_tail = w->prev;
	}

	w->prev = w->next = nullptr;
	w->linked = false;
}

bool quiescent_locked()
{
	return g_running == 0 && !irq_busy_locked();
}

void cpu_dispatch_locked();

// Wakes every counted waiter whose emulated deadline has come (simulated mode).
void expire_locked(uint64_t now_us_)
{
	Waiter *w = g_head;
	g_cpu_hold_dispatch = true;

	while (w) {
		// Waking unlinks the waiter and clears its `next`, so the successor is read first.
		Waiter *next = w->next;

		if (w->counted && w->deadline.kind == Deadline::Emulated && w->deadline.value <= now_us_) {
			wake_waiter_locked(w, ETIMEDOUT);
		}

		w = next;
	}

	g_cpu_hold_dispatch = false;
	// The kick comes before the dispatch because it starts the interrupt thread if needed; until
	// then irq_pending_locked() is false and a due clock event would not get the processor first.
	irq_kick_locked();
	cpu_dispatch_locked();
}

uint64_t earliest_deadline_locked()
{
	uint64_t best = kNever;

	for (Waiter *w = g_head; w; w = w->next) {
		if (w->counted && w->deadline.kind == Deadline::Emulated && w->deadline.value < best) {
			best = w->deadline.value;
		}
	}

	uint64_t ev = earliest_event_locked();
	return ev < best ? ev : best;
}

void report_stuck_locked()
{
	emu_log("emulation: simulated clock at %llu us waits for threads that do not block:",
		(unsigned long long)(g_sim_ns.load() / 1000u));
	nxsched_foreach([](tcb_s * t, void *) {
		if (tasks::state_of(t) == TSTATE_TASK_RUNNING) {
			emu_log("  pid %d %s", (int)t->pid, t->name);
		}
	}, nullptr);
}

// Each sleep is limited to 200 ms so that the 10 s check runs even if nobody signals. The report
// is made once, with the kernel lock dropped, and the wait then goes on.
void wait_quiescent_locked()
{
	uint64_t started = host_monotonic_ns();
	bool reported = false;

	while (!quiescent_locked()) {
		g_idle_cv.wait_until(g_lock, host_monotonic_ns() + 200000000ull);

		if (!reported && host_monotonic_ns() - started > 10000000000ull) {
			reported = true;
			g_lock.unlock();
			report_stuck_locked();
			g_lock.lock();
		}
	}
}

} // namespace

namespace
{

bool serialized()
{
	return g_mode.load(std::memory_order_relaxed) == (int)ClockMode::Simulated;
}


void cpu_grant_locked(Waiter &w)
{
	g_cpu_owner = &w;
	w.cpu_granted = true;
	w.cv.signal();
}

void cpu_dispatch_locked()
{
	if (g_cpu_owner != nullptr || g_cpu_hold_dispatch) {
		return;
	}

	Waiter &irq = irq_cpu_waiter();

	// Pending interrupts go ahead of all priorities. The interrupt waiter may be granted the
	// processor before its thread has asked; cpu_acquire_locked then finds it is the owner and
	// returns at once.
	if (irq_pending_locked()) {
		if (irq.cpu_queued) {
			for (Waiter **p = &g_cpu_queue; *p; p = &(*p)->cpu_next) {
				if (*p == &irq) {
					*p = irq.cpu_next;
					break;
				}
			}

			irq.cpu_next = nullptr;
			irq.cpu_queued = false;
		}

		cpu_grant_locked(irq);
		return;
	}

	Waiter **best = nullptr;

	for (Waiter **p = &g_cpu_queue; *p; p = &(*p)->cpu_next) {
		// With entries (priority 100, seq 7), (100, seq 4) and (90, seq 1), the second wins:
		// priority decides first, then the lower sequence number.
		if (!best || (*p)->cpu_priority > (*best)->cpu_priority
		    || ((*p)->cpu_priority == (*best)->cpu_priority && (*p)->cpu_seq < (*best)->cpu_seq)) {
			best = p;
		}
	}

	if (best) {
		Waiter *next = *best;
		*best = next->cpu_next;
		next->cpu_next = nullptr;
		next->cpu_queued = false;
		cpu_grant_locked(*next);
	}
}

} // namespace

// Does nothing for a waiter that is already queued, so the place taken by the waker survives the
// thread's own later call from cpu_acquire_locked.
void cpu_enqueue_locked(Waiter &w, int priority)
{
	if (!serialized() || g_cpu_owner == &w || w.cpu_queued) {
		return;
	}

	w.cpu_priority = priority;
	w.cpu_seq = g_cpu_seq++;
	w.cpu_granted = false;
	w.cpu_queued = true;
	w.cpu_next = g_cpu_queue;
	g_cpu_queue = &w;
}

void cpu_acquire_locked(Waiter &w, int priority)
{
	if (!serialized() || g_cpu_owner == &w) {
		return;
	}

	cpu_enqueue_locked(w, priority);
	cpu_dispatch_locked();

	// The same condition also signals wake-ups, so only ownership ends this loop.
	while (g_cpu_owner != &w) {
		w.cv.wait(g_lock);
	}
}

void cpu_release_locked(Waiter &w)
{
	if (g_cpu_owner != &w) {
		return;
	}

	g_cpu_owner = nullptr;
	cpu_dispatch_locked();
}

HostMutex &lock() { return g_lock; }
Tcb *self() { return t_self; }
void set_self(Tcb *tcb) { t_self = tcb; }
bool on_interrupt_thread() { return t_irq_thread; }
void set_interrupt_thread() { t_irq_thread = true; }

Deadline never() { return Deadline{}; }

Deadline after_us(uint64_t rel_us)
{
	// Beyond this the product with 1000 would overflow, so such a wait has no limit.
	if (rel_us > kNever / 1000u) {
		return never();
	}

	return after_ns(rel_us * 1000u);
}

Deadline after_ns(uint64_t rel_ns)
{
	Deadline d;

	if (t_self) {
		d.kind = Deadline::Emulated;
		// Rounded up to whole µs so that the wait cannot end early: at 1500 ns, a wait of 600 ns
		// gives (2100 + 999) / 1000 = 3 µs.
		d.value = (now_ns() + rel_ns + 999u) / 1000u;

	} else {
		d.kind = Deadline::Host;
		d.value = host_monotonic_ns() + rel_ns;
	}

	return d;
}

static uint64_t ts_ns(const timespec &t)
{
	if (t.tv_sec < 0) {
		return 0;
	}

	return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

// Turned into a time still to go on the clock named, then into a deadline on the waiting clock, so
// a later rtc_set_ns does not move it. A time in the past gives 0 to go.
Deadline at_time(clockid_t clock, const timespec &abs)
{
	uint64_t abs_ns = ts_ns(abs);
	uint64_t now;

	if (t_self) {
		now = (clock == CLOCK_REALTIME) ? rtc_now_ns() : now_ns();

	} else {
		timespec ts;
		__real_clock_gettime(clock == CLOCK_REALTIME ? CLOCK_REALTIME : CLOCK_MONOTONIC, &ts);
		now = ts_ns(ts);
	}

	return after_ns(abs_ns > now ? abs_ns - now : 0);
}

int block_locked(uintptr_t key, Deadline d, int tstate)
{
	Waiter &w = self_waiter();

	// A deleted task may not start a new wait, except during its exit clean-up, which may still
	// need to block.
	if (w.tcb && w.tcb->deleted.load() && !w.tcb->exiting.load()) {
		return ECANCELED;
	}

	if ((d.kind == Deadline::Emulated && d.value <= now_us()) ||
	    (d.kind == Deadline::Host && d.value <= host_monotonic_ns())) {
		return ETIMEDOUT;
	}

	w.key = key;
	w.deadline = d;
	w.woken = false;
	w.result = 0;
	link(&w);

	int depth = irq_release_for_wait();

	if (w.counted) {
		// The task stops running: the firmware's note runs with no emulation
		// lock held, while the task still counts as running (the simulated
		// clock stands). A wake in the meantime is kept in the waiter.
		g_lock.unlock();
		sched_note_suspend(&w.tcb->pub);
		g_lock.lock();
		w.tcb->pub.task_state = (uint8_t)tstate;
		cpu_release_locked(w);

		// If a wake came during the note, it has already added one: g_running went from 1 to 2 and
		// returns to 1 here, so the clock never sees this thread as blocked.
		if (--g_running == 0) {
			g_idle_cv.broadcast();
		}
	}

	while (!w.woken) {
		uint64_t host_limit = 0;

		if (d.kind == Deadline::Host) {
			host_limit = d.value;

		} else if (d.kind == Deadline::Emulated && mode() == ClockMode::Real) {
			host_limit = host_ns_for(d.value);
		}

		// 0 means no host limit. That includes emulated deadlines in simulated mode, which
		// expire_locked ends instead.
		if (host_limit == 0) {
			w.cv.wait(g_lock);

		} else if (!w.cv.wait_until(g_lock, host_limit) && !w.woken) {
			if (host_monotonic_ns() >= host_limit) {
				// A timeout takes the same path as a wake, so unlinking, the running count and the
				// processor queue stay consistent. A wake that arrived first keeps its result.
				wake_waiter_locked(&w, ETIMEDOUT);
			}
		}
	}

	if (w.counted) {
		cpu_acquire_locked(w, w.tcb->pub.sched_priority);
		w.tcb->pub.task_state = TSTATE_TASK_RUNNING;
	}

	if (depth > 0 || w.counted) {
		// Woken, the task counts as running again, so the simulated clock
		// stands until the note has its time.
		g_lock.unlock();
		// Taken with the kernel lock dropped, since the lock order is mask first, then kernel
		// lock.
		irq_reacquire(depth);

		if (w.counted) {
			sched_note_resume(&w.tcb->pub);
		}

		g_lock.lock();
	}

	return w.result;
}

void wake_waiter_locked(Waiter *w, int result)
{
	unlink(w);
	w->woken = true;
	w->result = result;

	if (w->counted) {
		// Counted by the waker, not by the woken thread, so the simulated clock cannot step in the
		// gap before that thread gets going.
		g_running++;
		// It is ready from now on: its place in the queue is taken here.
		cpu_enqueue_locked(*w, w->tcb->pub.sched_priority);
		cpu_dispatch_locked();
	}

	w->cv.signal();
}

// A wake that finds no waiter is not remembered; the return value tells the caller how many were
// woken.
int wake_locked(uintptr_t key, int n, int result)
{
	int woken = 0;
	Waiter *w = g_head;

	while (w && woken < n) {
		Waiter *next = w->next;

		if (w->key == key) {
			wake_waiter_locked(w, result);
			woken++;
		}

		w = next;
	}

	return woken;
}

int count_waiters_locked(uintptr_t key)
{
	int n = 0;

	for (Waiter *w = g_head; w; w = w->next) {
		if (w->key == key) {
			n++;
		}
	}

	return n;
}

void thread_started_locked()
{
	g_running++;
}

void thread_ended_locked()
{
	if (--g_running == 0) {
		g_idle_cv.broadcast();
	}
}

void notify_locked()
{
	g_idle_cv.broadcast();
}

uint64_t now_ns()
{
	if (g_mode.load(std::memory_order_relaxed) == (int)ClockMode::Simulated) {
		return g_sim_ns.load();
	}

	return host_monotonic_ns() - g_start_ns.load(std::memory_order_relaxed);
}

ClockMode mode()
{
	return (ClockMode)g_mode.load(std::memory_order_relaxed);
}

uint64_t host_ns_for(uint64_t emu_us)
{
	uint64_t start = g_start_ns.load(std::memory_order_relaxed);

	if (emu_us > (kNever - start) / 1000u) {
		return kNever;
	}

	uint64_t ns = start + emu_us * 1000u;
	// 0 is kept free because block_locked reads it as "no limit".
	return ns == 0 ? 1 : ns;
}

bool configure_clock(ClockMode m)
{
	HostLock l(g_lock);

	if (g_running != 0) {
		return false;
	}

	for (Waiter *w = g_head; w; w = w->next) {
		if (w->counted) {
			return false;
		}
	}

	// Read before the clock is reset and stored as the new base, so the virtual RTC carries on
	// while emulated time returns to 0.
	uint64_t rtc = rtc_now_ns();
	g_sim_ns = 0;
	g_start_ns = host_monotonic_ns();
	g_mode = (int)m;
	g_rtc_base_ns = rtc;
	// The interrupt thread may be sleeping until a host time worked out from the old clock; the
	// kick makes it look again.
	irq_kick_locked();
	return true;
}

namespace
{

// For a target of 1000 µs with deadlines at 300 and 1500, the clock steps to 300, wakes that
// waiter, waits until all is blocked again, then finds 1500 too late and moves to 1000. A deadline
// already in the past is expired without turning the clock back.
uint64_t run_until_locked(uint64_t t_us)
{
	for (;;) {
		wait_quiescent_locked();
		uint64_t next = earliest_deadline_locked();

		if (next > t_us) {
			break;
		}

		if (next * 1000u > g_sim_ns.load()) {
			g_sim_ns = next * 1000u;
		}

		expire_locked(now_us());
	}

	if (t_us * 1000u > g_sim_ns.load()) {
		g_sim_ns = t_us * 1000u;
	}

	return now_us();
}

} // namespace

uint64_t run_until(uint64_t t_us)
{
	HostLock l(g_lock);

	if (mode() != ClockMode::Simulated) {
		return now_us();
	}

	return run_until_locked(t_us);
}

uint64_t advance(uint64_t us)
{
	HostLock l(g_lock);

	if (mode() != ClockMode::Simulated) {
		return now_us();
	}

	// From the time the board has reached: a busy wait still running when
	// the request came is not taken out of the time granted.
	wait_quiescent_locked();
	return run_until_locked(now_us() + us);
}

void wait_idle()
{
	HostLock l(g_lock);
	wait_quiescent_locked();
}

void busy_wait_us(uint64_t us)
{
	if (mode() == ClockMode::Simulated) {
		HostLock l(g_lock);
		// Deadlines crossed on the way expire at the end of the step: a busy wait from 0 to 500 µs
		// wakes a waiter due at 100 with the clock at 500. Writers of g_sim_ns hold the kernel
		// lock, so this load and store loses no update.
		g_sim_ns = g_sim_ns.load() + us * 1000u;
		expire_locked(now_us());
		return;
	}

	uint64_t end = host_monotonic_ns() + us * 1000u;

	while (host_monotonic_ns() < end) {
	}
}

uint64_t rtc_now_ns()
{
	return g_rtc_base_ns.load() + now_ns();
}

void rtc_set_ns(uint64_t epoch_ns)
{
	// The subtraction may wrap when the epoch is smaller than the emulated time; the unsigned
	// addition in rtc_now_ns wraps back to the right value.
	g_rtc_base_ns = epoch_ns - now_ns();
}

void check_cancel()
{
	// `exiting` keeps a task that is already in its clean-up from being sent into
	// task_exit_current again.
	if (t_self && t_self->deleted.load() && !t_self->exiting.load()) {
		task_exit_current(EXIT_FAILURE, nullptr);
	}
}

} // namespace kernel
} // namespace emu

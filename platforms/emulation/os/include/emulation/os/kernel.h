#pragma once

// The scheduler core of the emulation: one lock (the "kernel lock") guards
// every emulated wait. A thread blocks in an emulated wait on a key (the
// address of the object it waits for); a waker hands it a result. The core
// counts the emulated threads that are not blocked, so that the simulated
// clock can move only when all of them are.

#include <emulation/os/host.h>

#include <emulation/clock.h>
#include <stdint.h>
#include <time.h>

namespace emu
{
struct Tcb;

namespace kernel
{

constexpr uint64_t kNever = UINT64_MAX;

enum class ClockMode { Real, Simulated };

// A time limit, on the calling thread's clock: emulated threads wait on the
// emulated clock, host threads (outside any task) on the host's.
struct Deadline {
	enum Kind : uint8_t { None, Emulated, Host };
	Kind kind{None};
	uint64_t value{0}; // emulated µs or host monotonic ns
};

struct Waiter {
	uintptr_t key{0};
	Deadline deadline{};
	bool linked{false};
	bool woken{false};
	int result{0};
	bool counted{false};
	Tcb *tcb{nullptr};
	HostCond cv;
	Waiter *prev{nullptr};
	Waiter *next{nullptr};
	// Waiting for the processor (simulated clock): its place in the queue.
	Waiter *cpu_next{nullptr};
	uint64_t cpu_seq{0};
	int cpu_priority{0};
	bool cpu_queued{false};
	bool cpu_granted{false};
};

HostMutex &lock();

// The calling thread's record, or null outside an emulated task or thread.
Tcb *self();
void set_self(Tcb *tcb);
bool on_interrupt_thread();
void set_interrupt_thread();

Deadline after_us(uint64_t rel_us);
Deadline after_ns(uint64_t rel_ns);
// Absolute limits as the firmware gives them (CLOCK_REALTIME reads the virtual RTC).
Deadline at_time(clockid_t clock, const timespec &abs);
Deadline never();

// Kernel lock held. Blocks until woken (the waker's result, usually 0), the
// deadline passes (ETIMEDOUT) or the task is deleted (ECANCELED). While
// blocked, the interrupt mask is released if the thread held it.
int block_locked(uintptr_t key, Deadline d, int tstate);
// Kernel lock held. Wakes up to `n` waiters of `key`, oldest first.
int wake_locked(uintptr_t key, int n, int result = 0);
int count_waiters_locked(uintptr_t key);
void wake_waiter_locked(Waiter *w, int result);

// The processor (simulated clock only; in real mode these do nothing): one
// emulated thread or the interrupt thread runs at a time, as on the board's
// single core, so that which of two threads ready at the same simulated
// time runs first, and what each sees of the other, never depends on the
// host. A thread joins the queue for it when it is created or woken (in the
// order those happen, not when its host thread gets going); the holder runs
// until it blocks or ends; then pending interrupts run, then the waiting
// thread of the highest priority, of equal priorities the one that waited
// longest. Kernel lock held; `cpu_acquire_locked` may wait (releasing it).
constexpr int kInterruptPriority = 256;
void cpu_enqueue_locked(Waiter &w, int priority);
void cpu_acquire_locked(Waiter &w, int priority);
void cpu_release_locked(Waiter &w);

// Accounting of emulated threads (kernel lock held).
void thread_started_locked();
void thread_ended_locked();
// Something that decides quiescence changed (the interrupt thread went idle).
void notify_locked();

// Ends the calling thread when its task was deleted. Call with no lock held.
void check_cancel();

// Emulated time.
uint64_t now_ns();
inline uint64_t now_us() { return now_ns() / 1000u; }
ClockMode mode();
// Restarts the emulated clock at 0 in the given mode. Fails (false) while
// emulated threads exist.
bool configure_clock(ClockMode mode);
// Host monotonic ns at which emulated time `us` is reached (real mode).
uint64_t host_ns_for(uint64_t emu_us);

// Simulated mode: runs until emulated time `t_us`, stepping from deadline to
// deadline each time all emulated threads are blocked. Returns the time.
uint64_t run_until(uint64_t t_us);
// Simulated mode: runs for `us` from the time reached once all emulated
// threads are blocked. Returns the time.
uint64_t advance(uint64_t us);
// Waits until all emulated threads are blocked and interrupts are idle.
void wait_idle();
// A busy wait of the calling thread: simulated time moves by `us`.
void busy_wait_us(uint64_t us);

// Virtual RTC (ns since the epoch).
uint64_t rtc_now_ns();
void rtc_set_ns(uint64_t epoch_ns);

// clock_schedule and clock_cancel for callers that hold the kernel lock.
void schedule_event_locked(ClockEvent *ev, uint64_t at_us, void (*fn)(void *), void *arg);
void cancel_event_locked(ClockEvent *ev);
// Earliest clock event (kernel lock held); kNever when none.
uint64_t earliest_event_locked();
// Takes the first due event off the list (kernel lock held).
ClockEvent *pop_due_event_locked(uint64_t now);
void clear_events_locked();

// Provided by the interrupt emulation.
bool irq_busy_locked();
// Interrupt work is due (a raised vector or a clock event); its thread's
// place in the queue for the processor.
bool irq_pending_locked();
Waiter &irq_cpu_waiter();
void irq_kick_locked();
int irq_release_for_wait();
void irq_reacquire(int depth);

} // namespace kernel
} // namespace emu

// Interrupt emulation: the interrupt-mask lock and the interrupt thread.
#include <emulation/os/crash.h>
#include <emulation/os/irq_internal.h>
#include <emulation/os/kernel.h>
#include <emulation/os/realtime.h>

#include <atomic>
#include <emulation/clock.h>
#include <emulation/irq.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace emu
{
namespace
{
constexpr int kVectors = 256;

struct Vector {
	xcpt_t isr{nullptr};
	void *arg{nullptr};
	bool enabled{false};
	bool pending{false};
};

// The slow half of the interrupt-mask lock (the fast half is inline in
// emulation/irq.h). A thread that finds the word taken marks it and sleeps on
// it (futex); the holder's give-back swaps the word free and wakes a sleeper
// when it finds the mark, so no wake-up is lost.
class MaskLock
{
public:
	void lock()
	{
		uint32_t seen = mask::kFree;

		if (__atomic_compare_exchange_n(&mask::g_word, &seen, mask::kHeld, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED)) {
			return;
		}

		_waiters++;

		if (seen != mask::kWaited) {
			seen = __atomic_exchange_n(&mask::g_word, mask::kWaited, __ATOMIC_ACQUIRE);
		}

		while (seen != mask::kFree) {
			syscall(SYS_futex, &mask::g_word, FUTEX_WAIT_PRIVATE, mask::kWaited, nullptr, nullptr, 0);
			seen = __atomic_exchange_n(&mask::g_word, mask::kWaited, __ATOMIC_ACQUIRE);
		}

		_waiters--;
	}

	void unlock()
	{
		if (__atomic_exchange_n(&mask::g_word, mask::kFree, __ATOMIC_RELEASE) == mask::kWaited) {
			wake();
		}
	}

	static void wake() { syscall(SYS_futex, &mask::g_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

	// Threads that found it taken and have not got it yet.
	int waiters() const { return _waiters.load(std::memory_order_relaxed); }

private:
	std::atomic<int> _waiters{0};
};

// The interrupt mask: one lock, taken recursively (counted per thread in mask::t_depth).
MaskLock g_mask;
thread_local bool t_in_irq = false;

// Guarded by the kernel lock.
Vector g_vec[kVectors];
// One bit per vector that is pending, enabled and attached, kept up to date
// on every change, so raising and dispatching never scan the whole table.
constexpr int kWordBits = 64;
uint64_t g_ready[kVectors / kWordBits] = {};
int g_ready_count = 0;
bool g_active = false;    // the interrupt thread is running a handler
bool g_started = false;
bool g_stop = false;
pthread_t g_thread;
// The interrupt thread's place in the queue for the processor.
kernel::Waiter &g_cpu = *new kernel::Waiter();
HostCond &g_cv = *new HostCond();

bool ready(const Vector &v)
{
	return v.pending && v.enabled && v.isr;
}

// Brings vector `irq`'s ready bit and the count in line with its state.
void update_ready_locked(int irq)
{
	uint64_t &word = g_ready[irq / kWordBits];
	const uint64_t bit = uint64_t{1} << (irq % kWordBits);
	const bool was = (word & bit) != 0;
	const bool now = ready(g_vec[irq]);

	if (now && !was) {
		word |= bit;
		g_ready_count++;

	} else if (was && !now) {
		word &= ~bit;
		g_ready_count--;
	}
}

// The lowest-numbered ready vector, or -1.
int first_ready_locked()
{
	if (g_ready_count == 0) {
		return -1;
	}

	for (int w = 0; w < kVectors / kWordBits; w++) {
		if (g_ready[w] != 0) {
			return w * kWordBits + __builtin_ctzll(g_ready[w]);
		}
	}

	return -1;
}

void mask_lock()
{
	if (mask::t_depth++ == 0) {
		g_mask.lock();
	}
}

void mask_unlock()
{
	if (mask::t_depth > 0 && --mask::t_depth == 0) {
		g_mask.unlock();
	}
}

void *irq_thread_main(void *)
{
	kernel::set_interrupt_thread();
	__real_pthread_setname_np(pthread_self(), "irq");
	// Interrupts preempt every task.
	realtime::apply(pthread_self(), 255);
	HostMutex &k = kernel::lock();
	k.lock();

	while (!g_stop) {
		if (kernel::irq_pending_locked()) {
			// Interrupts run on the processor too: after the running thread
			// has blocked, before any waiting thread.
			g_active = true;
			kernel::cpu_acquire_locked(g_cpu, kernel::kInterruptPriority);
		}

		ClockEvent *ev = kernel::pop_due_event_locked(kernel::now_us());

		if (ev) {
			void (*fn)(void *) = ev->fn;
			void *arg = ev->arg;
			g_active = true;
			k.unlock();
			mask_lock();
			t_in_irq = true;

			if (fn) {
				fn(arg);
			}

			t_in_irq = false;
			mask_unlock();
			k.lock();
			continue;
		}

		if (g_ready_count > 0) {
			// The vector is chosen with the mask held (lock order: mask, then
			// kernel lock), so what a masked section raised, enabled or
			// disabled is seen as a whole, as an interrupt controller would.
			g_active = true;
			k.unlock();
			mask_lock();
			k.lock();
			const int irq = first_ready_locked();

			if (irq >= 0) {
				Vector &v = g_vec[irq];
				v.pending = false;
				update_ready_locked(irq);
				xcpt_t isr = v.isr;
				void *arg = v.arg;
				k.unlock();
				t_in_irq = true;
				isr(irq, nullptr, arg);
				t_in_irq = false;

			} else {
				k.unlock();
			}

			mask_unlock();
			k.lock();
			continue;
		}

		g_active = false;
		kernel::cpu_release_locked(g_cpu);
		kernel::notify_locked();
		uint64_t next = kernel::earliest_event_locked();

		if (next != kernel::kNever && kernel::mode() == kernel::ClockMode::Real) {
			g_cv.wait_until(k, kernel::host_ns_for(next));

		} else {
			g_cv.wait(k);
		}
	}

	g_active = false;
	kernel::cpu_release_locked(g_cpu);
	kernel::notify_locked();
	k.unlock();
	return nullptr;
}

void ensure_started_locked()
{
	if (g_started) {
		return;
	}

	g_started = true;
	g_stop = false;
	__real_pthread_create(&g_thread, nullptr, irq_thread_main, nullptr);
}

} // namespace

namespace kernel
{
bool irq_busy_locked()
{
	if (g_active || g_ready_count > 0) {
		return true;
	}

	uint64_t next = earliest_event_locked();
	return g_started && next != kNever && next <= now_us();
}

bool irq_pending_locked()
{
	return g_started && (g_ready_count > 0 || earliest_event_locked() <= now_us());
}

Waiter &irq_cpu_waiter() { return g_cpu; }

void irq_kick_locked()
{
	ensure_started_locked();
	g_cv.signal();
}

int irq_release_for_wait()
{
	const int depth = static_cast<int>(mask::t_depth);

	if (depth > 0) {
		mask::t_depth = 0;
		g_mask.unlock();
	}

	return depth;
}

void irq_reacquire(int depth)
{
	if (depth > 0) {
		g_mask.lock();
		mask::t_depth = static_cast<irqstate_t>(depth);
	}
}
} // namespace kernel

void raise_irq(int irq)
{
	if (irq < 0 || irq >= kVectors) {
		return;
	}

	HostLock l(kernel::lock());
	g_vec[irq].pending = true;
	update_ready_locked(irq);
	kernel::irq_kick_locked();
}

namespace irq
{
void shutdown()
{
	HostMutex &k = kernel::lock();
	k.lock();

	if (!g_started) {
		k.unlock();
		return;
	}

	g_stop = true;
	g_cv.signal();
	k.unlock();
	__real_pthread_join(g_thread, nullptr);
	k.lock();
	g_started = false;
	g_stop = false;

	for (Vector &v : g_vec) {
		v = Vector{};
	}

	for (uint64_t &word : g_ready) {
		word = 0;
	}

	g_ready_count = 0;
	kernel::clear_events_locked();
	k.unlock();
}

int mask_depth()
{
	return static_cast<int>(mask::t_depth);
}

int mask_waiters()
{
	return g_mask.waiters();
}

void mask_out_of_line()
{
	__atomic_store_n(&mask::g_out_of_line, 1, __ATOMIC_RELAXED);
}
} // namespace irq

namespace mask
{
// On a cache line of its own: every masked section of every thread touches it.
alignas(64) uint32_t g_word = kFree;
__thread irqstate_t t_depth = 0;
uint8_t g_out_of_line = 0;

irqstate_t save_out_of_line()
{
	const irqstate_t prev = t_depth;

	// The crash path takes no locks: the other threads may hold them.
	if (!crash::active()) {
		mask_lock();
	}

	return prev;
}

void restore_out_of_line(irqstate_t flags)
{
	while (t_depth > flags) {
		mask_unlock();
	}
}

void wake_waiter()
{
	MaskLock::wake();
}
} // namespace mask
} // namespace emu

using emu::g_vec;

extern "C" {

int irq_attach(int irq, xcpt_t isr, void *arg)
{
	if (irq < 0 || irq >= emu::kVectors) {
		return -22; // -EINVAL
	}

	emu::HostLock l(emu::kernel::lock());
	g_vec[irq].isr = isr;
	g_vec[irq].arg = arg;
	emu::update_ready_locked(irq);
	emu::kernel::irq_kick_locked();
	return 0;
}

void up_enable_irq(int irq)
{
	if (irq < 0 || irq >= emu::kVectors) {
		return;
	}

	emu::HostLock l(emu::kernel::lock());
	g_vec[irq].enabled = true;
	emu::update_ready_locked(irq);
	emu::kernel::irq_kick_locked();
}

void up_disable_irq(int irq)
{
	if (irq < 0 || irq >= emu::kVectors) {
		return;
	}

	emu::HostLock l(emu::kernel::lock());
	g_vec[irq].enabled = false;
	emu::update_ready_locked(irq);
}

bool up_interrupt_context(void)
{
	return emu::t_in_irq;
}

} // extern "C"

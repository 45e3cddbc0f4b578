// Interrupt emulation: the interrupt-mask lock and the interrupt thread.
#include "crash.h"
#include "irq_internal.h"
#include "kernel.h"

#include <atomic>
#include <emulation/clock.h>
#include <emulation/irq.h>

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

// The interrupt mask: a recursive lock, counted per thread.
HostMutex &g_mask = *new HostMutex(false);
std::atomic<int> g_mask_waiters{0}; // threads blocked taking the mask
thread_local int t_mask_depth = 0;
thread_local bool t_in_irq = false;

// Guarded by the kernel lock.
Vector g_vec[kVectors];
int g_ready = 0;          // vectors pending, enabled and attached
bool g_active = false;    // the interrupt thread is running a handler
bool g_started = false;
bool g_stop = false;
pthread_t g_thread;
HostCond &g_cv = *new HostCond();

bool ready(const Vector &v)
{
	return v.pending && v.enabled && v.isr;
}

void recount_locked()
{
	g_ready = 0;

	for (const Vector &v : g_vec) {
		g_ready += ready(v) ? 1 : 0;
	}
}

void mask_lock()
{
	if (t_mask_depth++ == 0 && !g_mask.try_lock()) {
		g_mask_waiters++;
		g_mask.lock();
		g_mask_waiters--;
	}
}

void mask_unlock()
{
	if (t_mask_depth > 0 && --t_mask_depth == 0) {
		g_mask.unlock();
	}
}

void *irq_thread_main(void *)
{
	kernel::set_interrupt_thread();
	__real_pthread_setname_np(pthread_self(), "irq");
	HostMutex &k = kernel::lock();
	k.lock();

	while (!g_stop) {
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

		int irq = -1;

		if (g_ready > 0) {
			for (int i = 0; i < kVectors; i++) {
				if (ready(g_vec[i])) {
					irq = i;
					break;
				}
			}
		}

		if (irq >= 0) {
			Vector &v = g_vec[irq];
			v.pending = false;
			recount_locked();
			xcpt_t isr = v.isr;
			void *arg = v.arg;
			g_active = true;
			k.unlock();
			mask_lock();
			t_in_irq = true;
			isr(irq, nullptr, arg);
			t_in_irq = false;
			mask_unlock();
			k.lock();
			continue;
		}

		g_active = false;
		kernel::notify_locked();
		uint64_t next = kernel::earliest_event_locked();

		if (next != kernel::kNever && kernel::mode() == kernel::ClockMode::Real) {
			g_cv.wait_until(k, kernel::host_ns_for(next));

		} else {
			g_cv.wait(k);
		}
	}

	g_active = false;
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
	if (g_active || g_ready > 0) {
		return true;
	}

	uint64_t next = earliest_event_locked();
	return g_started && next != kNever && next <= now_us();
}

void irq_kick_locked()
{
	ensure_started_locked();
	g_cv.signal();
}

int irq_release_for_wait()
{
	int depth = t_mask_depth;

	if (depth > 0) {
		t_mask_depth = 0;
		g_mask.unlock();
	}

	return depth;
}

void irq_reacquire(int depth)
{
	if (depth > 0) {
		g_mask.lock();
		t_mask_depth = depth;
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
	recount_locked();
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

	recount_locked();
	kernel::clear_events_locked();
	k.unlock();
}

int mask_depth()
{
	return t_mask_depth;
}

int mask_waiters()
{
	return g_mask_waiters.load();
}
} // namespace irq
} // namespace emu

using emu::g_vec;

extern "C" {

irqstate_t up_irq_save(void)
{
	irqstate_t prev = (irqstate_t)emu::t_mask_depth;

	// The crash path takes no locks: the other threads may hold them.
	if (!emu::crash::active()) {
		emu::mask_lock();
	}

	return prev;
}

void up_irq_restore(irqstate_t flags)
{
	while ((irqstate_t)emu::t_mask_depth > flags) {
		emu::mask_unlock();
	}
}

irqstate_t enter_critical_section(void)
{
	return up_irq_save();
}

void leave_critical_section(irqstate_t flags)
{
	up_irq_restore(flags);
}

int irq_attach(int irq, xcpt_t isr, void *arg)
{
	if (irq < 0 || irq >= emu::kVectors) {
		return -22; // -EINVAL
	}

	emu::HostLock l(emu::kernel::lock());
	g_vec[irq].isr = isr;
	g_vec[irq].arg = arg;
	emu::recount_locked();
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
	emu::recount_locked();
	emu::kernel::irq_kick_locked();
}

void up_disable_irq(int irq)
{
	if (irq < 0 || irq >= emu::kVectors) {
		return;
	}

	emu::HostLock l(emu::kernel::lock());
	g_vec[irq].enabled = false;
	emu::recount_locked();
}

bool up_interrupt_context(void)
{
	return emu::t_in_irq;
}

} // extern "C"

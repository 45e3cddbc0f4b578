// Clock events and the system tick.
#include <emulation/os/kernel.h>

#include <emulation/clock.h>
#include <nuttx/clock.h>

namespace emu
{
namespace
{
ClockEvent *g_events = nullptr; // sorted by time, in scheduling order for equal times

void remove_locked(ClockEvent *ev)
{
	if (!ev->scheduled) {
		return;
	}

	// Walks the links rather than the nodes, so unlinking the head needs no special case.
	for (ClockEvent **p = &g_events; *p; p = &(*p)->next) {
		if (*p == ev) {
			*p = ev->next;
			break;
		}
	}

	ev->next = nullptr;
	ev->scheduled = false;
}
} // namespace

uint64_t now_us()
{
	return kernel::now_us();
}

void clock_schedule(ClockEvent *ev, uint64_t at_us, void (*fn)(void *), void *arg)
{
	HostLock l(kernel::lock());
	kernel::schedule_event_locked(ev, at_us, fn, arg);
}

void clock_cancel(ClockEvent *ev)
{
	HostLock l(kernel::lock());
	remove_locked(ev);
}

namespace kernel
{
void schedule_event_locked(ClockEvent *ev, uint64_t at_us, void (*fn)(void *), void *arg)
{
	// Unlinking first lets a pending event be moved: it has a single next pointer, so inserting it
	// twice would corrupt the list.
	remove_locked(ev);
	ev->at_us = at_us;
	ev->fn = fn;
	ev->arg = arg;
	ev->scheduled = true;
	ClockEvent **p = &g_events;

	// Stepping past equal times keeps scheduling order: with events at 10 and 20, a new one at 10
	// lands between them.
	while (*p && (*p)->at_us <= at_us) {
		p = &(*p)->next;
	}

	ev->next = *p;
	*p = ev;
	irq_kick_locked();
}

void cancel_event_locked(ClockEvent *ev)
{
	remove_locked(ev);
}

uint64_t earliest_event_locked()
{
	return g_events ? g_events->at_us : kNever;
}

// Takes one event per call, already unlinked and marked unscheduled, so the caller can schedule
// the same record again.
ClockEvent *pop_due_event_locked(uint64_t now)
{
	ClockEvent *ev = g_events;

	if (!ev || ev->at_us > now) {
		return nullptr;
	}

	g_events = ev->next;
	ev->next = nullptr;
	ev->scheduled = false;
	return ev;
}

void clear_events_locked()
{
	while (g_events) {
		ClockEvent *ev = g_events;
		g_events = ev->next;
		ev->next = nullptr;
		ev->scheduled = false;
	}
}
} // namespace kernel
} // namespace emu

extern "C" clock_t clock_systime_ticks(void)
{
	return (clock_t)(emu::kernel::now_us() / USEC_PER_TICK);
}

extern "C" void up_udelay(useconds_t us)
{
	emu::kernel::busy_wait_us(us);
}

extern "C" void up_ndelay(unsigned long ns)
{
	// Rounds up so that a short delay does not become zero: 1 ns gives 1 µs, 1001 ns gives 2 µs.
	emu::kernel::busy_wait_us((ns + 999u) / 1000u);
}

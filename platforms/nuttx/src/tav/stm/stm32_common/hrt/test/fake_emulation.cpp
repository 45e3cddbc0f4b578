// Deterministic fake of the emulation's clock, interrupt and register services.

#include "fake_emulation.h"

#include <emulation/clock.h>
#include <emulation/irq.h>
#include <emulation/mask_fake.h>
#include <emulation/registers.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

constexpr int VECTORS = 128;

// `pending` is a flag, not a tally: raises that arrive while a vector is held back merge into one
// handler run, and `count` goes up by one.
struct Vector {
	xcpt_t isr{nullptr};
	void *arg{nullptr};
	bool enabled{false};
	bool pending{false};
	unsigned count{0};
};

struct Region {
	uint32_t base;
	uint32_t size;
	emu::Peripheral *model;
};

uint64_t g_now;
emu::ClockEvent *g_events;  // sorted by time, equal times in scheduling order
// Saves, running handlers and clock events all raise this depth, so it can be above zero with no
// save outstanding.
unsigned g_depth;
bool g_in_irq;
Vector g_vectors[VECTORS];
std::vector<Region> g_regions;

[[noreturn]] void fail(const char *what, uint32_t value)
{
	std::fprintf(stderr, "fake emulation: %s 0x%08x\n", what, value);
	std::abort();
}

// Runs pending, enabled handlers, lowest vector first, while nothing masks them.
void deliver_pending()
{
	bool ran = true;

	// Each handler run restarts the scan at vector 0, so a lower vector raised meanwhile goes
	// next. Calls nested inside a handler return here at once, leaving their work to this outer
	// loop.
	while (ran && g_depth == 0 && !g_in_irq) {
		ran = false;

		for (int irq = 0; irq < VECTORS; irq++) {
			Vector &v = g_vectors[irq];

			if (v.pending && v.enabled && v.isr != nullptr) {
				// Cleared before the call so that a raise from inside the handler survives and
				// causes another run.
				v.pending = false;
				v.count++;
				g_in_irq = true;
				g_depth++;
				v.isr(irq, nullptr, v.arg);
				g_depth--;
				g_in_irq = false;
				ran = true;
				break;
			}
		}
	}
}

emu::Peripheral *find(uint32_t addr, uint32_t *offset)
{
	for (const Region &r : g_regions) {
		// Subtracting the base avoids computing `base + size`, which could wrap for a region at
		// the top of the address space.
		if (addr >= r.base && addr - r.base < r.size) {
			*offset = addr - r.base;
			return r.model;
		}
	}

	fail("no peripheral covers address", addr);
}

} // namespace

namespace fake
{

void reset(uint64_t start_us)
{
	// Events belong to their callers and are only linked here, so those still queued must be alive
	// when this runs.
	for (emu::ClockEvent *ev = g_events; ev != nullptr; ev = ev->next) {
		ev->scheduled = false;
	}

	g_events = nullptr;
	g_now = start_us;
	g_depth = 0;
	g_in_irq = false;

	for (Vector &v : g_vectors) {
		v = Vector{};
	}

	g_regions.clear();
}

void run_until(uint64_t t_us)
{
	while (g_events != nullptr && g_events->at_us <= t_us) {
		emu::ClockEvent *ev = g_events;
		g_events = ev->next;
		// Unlinked before its function runs, so the function may schedule the same event again; if
		// the new time is still within `t_us`, this loop runs it too.
		ev->next = nullptr;
		ev->scheduled = false;

		// An event scheduled in the past runs at the present time.
		if (ev->at_us > g_now) {
			g_now = ev->at_us;
		}

		g_depth++;
		ev->fn(ev->arg);
		g_depth--;
		// If the caller holds the mask, interrupts stay pending while time moves on, and their
		// handlers run late, at the restore.
		deliver_pending();
	}

	if (t_us > g_now) {
		g_now = t_us;
	}

	deliver_pending();
}

void advance(uint64_t us)
{
	run_until(g_now + us);
}

uint64_t now()
{
	return g_now;
}

unsigned mask_depth()
{
	return g_depth;
}

unsigned irq_count(int irq)
{
	return (irq >= 0 && irq < VECTORS) ? g_vectors[irq].count : 0;
}

} // namespace fake

namespace emu
{

uint64_t now_us()
{
	return g_now;
}

void clock_schedule(ClockEvent *ev, uint64_t at_us, void (*fn)(void *), void *arg)
{
	// An event has a single `next` link, so it must leave its old place before it is inserted
	// again.
	clock_cancel(ev);
	ev->at_us = at_us;
	ev->fn = fn;
	ev->arg = arg;
	ev->scheduled = true;

	ClockEvent **p = &g_events;

	while (*p != nullptr && (*p)->at_us <= at_us) {
		p = &(*p)->next;
	}

	ev->next = *p;
	*p = ev;
}

void clock_cancel(ClockEvent *ev)
{
	for (ClockEvent **p = &g_events; *p != nullptr; p = &(*p)->next) {
		if (*p == ev) {
			*p = ev->next;
			break;
		}
	}

	ev->next = nullptr;
	ev->scheduled = false;
}

void raise_irq(int irq)
{
	if (irq < 0 || irq >= VECTORS) {
		fail("raise of bad vector", static_cast<uint32_t>(irq));
	}

	g_vectors[irq].pending = true;
	// The handler may run before this returns, so a model should have its state updated before
	// raising.
	deliver_pending();
}

void register_peripheral(uint32_t base, uint32_t size, Peripheral *model)
{
	for (Region &r : g_regions) {
		if (r.base == base) {
			r = Region{base, size, model};
			return;
		}
	}

	g_regions.push_back(Region{base, size, model});
}

namespace mask
{
// Every mask call comes here (see emulation/mask_fake.h).

irqstate_t save_out_of_line()
{
	return g_depth++;
}

void restore_out_of_line(irqstate_t flags)
{
	// Restores must mirror saves: two saves return 0 and 1, and restoring 0 first fails because
	// the depth of 2 expects 1.
	if (g_depth == 0 || flags != g_depth - 1) {
		fail("unbalanced interrupt mask restore", flags);
	}

	g_depth = flags;
	deliver_pending();
}

} // namespace mask

} // namespace emu

extern "C" {

int irq_attach(int irq, xcpt_t isr, void *arg)
{
	if (irq < 0 || irq >= VECTORS) {
		return -EINVAL;
	}

	g_vectors[irq].isr = isr;
	g_vectors[irq].arg = arg;
	return 0;
}

void up_enable_irq(int irq)
{
	if (irq >= 0 && irq < VECTORS) {
		g_vectors[irq].enabled = true;
		deliver_pending();
	}
}

void up_disable_irq(int irq)
{
	if (irq >= 0 && irq < VECTORS) {
		// A pending raise is kept and runs once the vector is enabled again.
		g_vectors[irq].enabled = false;
	}
}

bool up_interrupt_context(void)
{
	return g_in_irq;
}

uint32_t getreg32(uint32_t addr)
{
	uint32_t offset = 0;
	emu::Peripheral *model = find(addr, &offset);
	return model->read(offset);
}

void putreg32(uint32_t value, uint32_t addr)
{
	uint32_t offset = 0;
	emu::Peripheral *model = find(addr, &offset);
	model->write(offset, value);
}

void modifyreg32(uint32_t addr, uint32_t clearbits, uint32_t setbits)
{
	// An interrupt raised by the write waits for the restore, so no handler runs between the read
	// and the write.
	const irqstate_t flags = up_irq_save();
	putreg32((getreg32(addr) & ~clearbits) | setbits, addr);
	up_irq_restore(flags);
}

} // extern "C"

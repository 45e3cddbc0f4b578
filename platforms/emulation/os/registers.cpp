// Register dispatch: each access goes to the peripheral model covering it.
#include <emulation/os/host.h>

#include <algorithm>
#include <emulation/registers.h>
#include <vector>

namespace emu
{
namespace
{
// Routes register reads and writes by address to peripheral models. register_peripheral keeps
// g_windows sorted by base and refuses overlaps, which lets find settle on a single candidate by
// binary search. The accessors pass the model an offset from its window's base, and narrow
// accesses are built on the 32-bit ones. The lock covers the table only, not the calls into a
// model.
struct Window {
	uint32_t base;
	uint32_t size;
	Peripheral *model;
};

HostMutex &g_lock = *new HostMutex(false);
std::vector<Window> &g_windows = *new std::vector<Window>();

// Returns a copy, since a later registration may move the vector's elements once the lock is
// released.
Window find(uint32_t addr)
{
	HostLock l(g_lock);
	auto it = std::upper_bound(g_windows.begin(), g_windows.end(), addr,
	[](uint32_t a, const Window & w) { return a < w.base; });

	if (it != g_windows.begin()) {
		--it;

		// addr is not below base here, so the subtraction cannot wrap. With base 0x1000 and size
		// 0x400, 0x13ff gives 0x3ff and matches, while 0x1400 gives 0x400 and does not.
		if (addr - it->base < it->size) {
			return *it;
		}
	}

	emu_fatal("emulation: register access at 0x%08x, which no peripheral model covers", (unsigned)addr);
}
} // namespace

void register_peripheral(uint32_t base, uint32_t size, Peripheral *model)
{
	HostLock l(g_lock);

	for (const Window &w : g_windows) {
		// The ends are exclusive, so windows that only touch, such as 0x1000+0x400 and 0x1400, are
		// both accepted.
		if (base < w.base + w.size && w.base < base + size) {
			emu_fatal("emulation: peripheral window 0x%08x+0x%x overlaps 0x%08x+0x%x",
				  (unsigned)base, (unsigned)size, (unsigned)w.base, (unsigned)w.size);
		}
	}

	Window nw{base, size, model};
	g_windows.insert(std::upper_bound(g_windows.begin(), g_windows.end(), nw,
	[](const Window & a, const Window & b) { return a.base < b.base; }), nw);
}

void unregister_peripheral(uint32_t base)
{
	HostLock l(g_lock);
	g_windows.erase(std::remove_if(g_windows.begin(), g_windows.end(),
	[base](const Window & w) { return w.base == base; }), g_windows.end());
}

} // namespace emu

extern "C" {

uint32_t getreg32(uint32_t addr)
{
	emu::Window w = emu::find(addr);
	return w.model->read(addr - w.base);
}

void putreg32(uint32_t value, uint32_t addr)
{
	emu::Window w = emu::find(addr);
	w.model->write(addr - w.base, value);
}

void modifyreg32(uint32_t addr, uint32_t clearbits, uint32_t setbits)
{
	emu::Window w = emu::find(addr);
	uint32_t v = w.model->read(addr - w.base);
	w.model->write(addr - w.base, (v & ~clearbits) | setbits);
}

// Narrow accesses act on the aligned word; a narrow write is a read-modify-write of it.
uint16_t getreg16(uint32_t addr)
{
	uint32_t shift = (addr & 2u) * 8u;
	return (uint16_t)(getreg32(addr & ~3u) >> shift);
}

void putreg16(uint16_t value, uint32_t addr)
{
	// An address ending in 2 gives shift 16, the upper half of the word; one ending in 0 gives the
	// lower half.
	uint32_t shift = (addr & 2u) * 8u;
	modifyreg32(addr & ~3u, 0xffffu << shift, (uint32_t)value << shift);
}

uint8_t getreg8(uint32_t addr)
{
	uint32_t shift = (addr & 3u) * 8u;
	return (uint8_t)(getreg32(addr & ~3u) >> shift);
}

void putreg8(uint8_t value, uint32_t addr)
{
	uint32_t shift = (addr & 3u) * 8u;
	modifyreg32(addr & ~3u, 0xffu << shift, (uint32_t)value << shift);
}

} // extern "C"

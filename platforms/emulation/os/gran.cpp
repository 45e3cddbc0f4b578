// The granule allocator.
#include <emulation/failures.h>
#include <emulation/os/host.h>

#include <atomic>
#include <nuttx/mm/gran.h>
#include <vector>

namespace
{
struct Gran {
	emu::HostMutex lock;
	uintptr_t base{0};
	size_t granule{0};
	// One flag per granule: flag i covers the granule at base + i * granule.
	std::vector<bool> used;
};

std::atomic<bool> g_init_fails{false};
} // namespace

namespace emu
{
// Stays in force for later gran_initialize calls until it is switched off; existing pools are
// unaffected.
void gran_fail_initialize(bool fail)
{
	g_init_fails = fail;
}
} // namespace emu

extern "C" {

GRAN_HANDLE gran_initialize(void *heapstart, size_t heapsize, uint8_t log2gran, uint8_t log2align)
{
	if (!heapstart || log2gran > 20 || log2align > 20 || g_init_fails) {
		return nullptr;
	}

	uintptr_t start = (uintptr_t)heapstart;
	uintptr_t align = (uintptr_t)1 << log2align;
	// Rounds up to the alignment: 0x1004 with log2align 4 becomes 0x1010, which skips 12 bytes of
	// the heap.
	uintptr_t aligned = (start + align - 1) & ~(align - 1);
	size_t skipped = (size_t)(aligned - start);

	if (skipped >= heapsize) {
		return nullptr;
	}

	size_t granule = (size_t)1 << log2gran;
	// A partial granule at the end of the heap is left out of the pool.
	size_t count = (heapsize - skipped) / granule;

	if (count == 0) {
		return nullptr;
	}

	Gran *g = new Gran();
	g->base = aligned;
	g->granule = granule;
	g->used.assign(count, false);
	return g;
}

void gran_release(GRAN_HANDLE handle)
{
	delete (Gran *)handle;
}

void *gran_alloc(GRAN_HANDLE handle, size_t size)
{
	Gran *g = (Gran *)handle;

	if (!g || size == 0) {
		return nullptr;
	}

	// Rounds up to whole granules: 100 bytes in 64-byte granules need 2.
	size_t need = (size + g->granule - 1) / g->granule;
	emu::HostLock l(g->lock);
	size_t run = 0;

	for (size_t i = 0; i < g->used.size(); i++) {
		// First fit: run counts the free granules ending at i. With need 3 and i 5, the block
		// starts at granule 3.
		run = g->used[i] ? 0 : run + 1;

		if (run == need) {
			size_t first = i + 1 - need;

			for (size_t k = first; k <= i; k++) {
				g->used[k] = true;
			}

			return (void *)(g->base + first * g->granule);
		}
	}

	return nullptr;
}

void gran_free(GRAN_HANDLE handle, void *memory, size_t size)
{
	Gran *g = (Gran *)handle;

	if (!g || !memory || size == 0) {
		return;
	}

	uintptr_t addr = (uintptr_t)memory;

	if (addr < g->base || (addr - g->base) % g->granule != 0) {
		emu::emu_log("emulation: gran_free of %p, which the pool never gave out", memory);
		return;
	}

	size_t first = (addr - g->base) / g->granule;
	// No block lengths are stored, so the caller's size decides how much is freed and must round
	// to the same count as at allocation.
	size_t count = (size + g->granule - 1) / g->granule;
	emu::HostLock l(g->lock);

	for (size_t k = first; k < first + count && k < g->used.size(); k++) {
		g->used[k] = false;
	}
}

} // extern "C"

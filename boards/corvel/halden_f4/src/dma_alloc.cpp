// The DMA-capable memory pool: a static block handed out in granules, with
// its usage kept for the memory report.

#include "board_config.h"

#include <errno.h>
#include <nuttx/mm/gran.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/board_common.h>

namespace
{

alignas(1u << BOARD_DMA_ALIGN_LOG2) uint8_t g_dma_heap[BOARD_DMA_ALLOC_POOL_SIZE];
GRAN_HANDLE g_dma_allocator;
perf_counter_t g_dma_perf;
uint16_t g_dma_heap_inuse;
uint16_t g_dma_heap_peak_use;

} // namespace

extern "C" {

int board_dma_alloc_init(void)
{
	// A second call keeps the pool and what is allocated from it.
	if (g_dma_allocator != nullptr) {
		return 0;
	}

	g_dma_allocator = gran_initialize(g_dma_heap, sizeof(g_dma_heap), BOARD_DMA_GRANULE_LOG2, BOARD_DMA_ALIGN_LOG2);

	if (g_dma_allocator == nullptr) {
		return -ENOMEM;
	}

	g_dma_perf = perf_alloc(PC_COUNT, "dma_alloc");
	return 0;
}

int board_get_dma_usage(uint16_t *dma_total, uint16_t *dma_used, uint16_t *dma_peak_used)
{
	*dma_total = BOARD_DMA_ALLOC_POOL_SIZE;
	*dma_used = g_dma_heap_inuse;
	*dma_peak_used = g_dma_heap_peak_use;
	return 0;
}

void *board_dma_alloc(size_t size)
{
	perf_count(g_dma_perf);

	if (g_dma_allocator == nullptr) {
		return nullptr;
	}

	void *memory = gran_alloc(g_dma_allocator, size);

	if (memory != nullptr) {
		g_dma_heap_inuse = static_cast<uint16_t>(g_dma_heap_inuse + size);

		if (g_dma_heap_inuse > g_dma_heap_peak_use) {
			g_dma_heap_peak_use = g_dma_heap_inuse;
		}
	}

	return memory;
}

void board_dma_free(void *ptr, size_t size)
{
	if (ptr == nullptr || g_dma_allocator == nullptr) {
		return;
	}

	g_dma_heap_inuse = static_cast<uint16_t>(g_dma_heap_inuse - size);
	gran_free(g_dma_allocator, ptr, size);
}

void *fat_dma_alloc(size_t size)
{
	return board_dma_alloc(size);
}

void fat_dma_free(void *memory, size_t size)
{
	board_dma_free(memory, size);
}

} // extern "C"

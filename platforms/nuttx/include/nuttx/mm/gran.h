#pragma once

// The granule allocator: a block of memory handed out in fixed-size granules
// (the board's DMA-capable pool).

#include <stddef.h>
#include <stdint.h>

typedef void *GRAN_HANDLE;

#ifdef __cplusplus
extern "C" {
#endif

// The heap starts at `heapstart` aligned to 2^log2align; granules are
// 2^log2gran bytes. Null when the heap holds no granule or the sizes are bad.
GRAN_HANDLE gran_initialize(void *heapstart, size_t heapsize, uint8_t log2gran, uint8_t log2align);
void gran_release(GRAN_HANDLE handle);
// Contiguous granules for `size` bytes (first fit), or null.
void *gran_alloc(GRAN_HANDLE handle, size_t size);
// Returns the granules of an allocation of `size` bytes at `memory`.
void gran_free(GRAN_HANDLE handle, void *memory, size_t size);

#ifdef __cplusplus
}
#endif

/*
 * Hands out memory from a region the caller supplies, through an opaque handle.
 */
#pragma once

// The OS's granule allocator (DMA-capable memory).

#include <stddef.h>
#include <stdint.h>

typedef void *GRAN_HANDLE;

#ifdef __cplusplus
extern "C" {
#endif

// Both log2 arguments are exponents: 6 stands for 64 bytes.
GRAN_HANDLE gran_initialize(void *heapstart, size_t heapsize, uint8_t log2gran, uint8_t log2align);
void gran_release(GRAN_HANDLE handle);
void *gran_alloc(GRAN_HANDLE handle, size_t size);
// The caller must keep the size, since it is passed again here.
void gran_free(GRAN_HANDLE handle, void *memory, size_t size);

#ifdef __cplusplus
}
#endif

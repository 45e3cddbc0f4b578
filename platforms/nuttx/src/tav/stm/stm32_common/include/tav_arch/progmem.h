#pragma once

// Programming the on-chip flash. The parameter sector (page 1, 16 KiB at
// 0x08004000) is the one the firmware erases and programs; it reads the
// sector directly at its address. Flash is NOR: an erase sets every byte of
// a page to 0xFF, and programming can only clear bits.

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The page holding `addr`, or -EFAULT for an address outside the sector.
ssize_t up_progmem_getpage(size_t addr);

// Erases a page; returns the bytes erased (16384), or a negative errno.
ssize_t up_progmem_eraseblock(size_t block);

// Programs `count` bytes at `addr`: each byte becomes its old value AND the
// new one. Returns `count`; -EIO when a byte would need a bit set (the
// bytes still hold old AND new), -EFAULT outside the sector, -EINVAL for a
// misaligned write when the part needs aligned ones.
ssize_t up_progmem_write(size_t addr, const void *buf, size_t count);

#ifdef __cplusplus
}
#endif

#pragma once

// The parameter flash sector behind up_progmem_* (tav_arch/progmem.h): 16 KiB
// of NOR flash at 0x08004000, page 1, kept in `flash.bin` of the instance
// directory. The file is mapped read-only at the sector's own address, so
// firmware reads it directly; programming and erasing go through a second,
// writable mapping of the same file. A new file starts erased (all 0xFF).
//
// Power cuts can be aimed at the next write (after N bytes of it) or the
// next erase (part-way). The operation stops there, the image is flushed to
// the file and the reset hook ends the boot (default: exit status 0x52). A
// hook that returns (tests) makes the interrupted call return -EIO.
//
// Calls are serialised by a lock of their own; the reset hook runs without it.

#include <stddef.h>
#include <stdint.h>

namespace emu
{

constexpr uint32_t FLASH_PARAM_BASE = 0x08004000;
constexpr uint32_t FLASH_PARAM_SIZE = 16384;
constexpr size_t FLASH_PARAM_PAGE = 1;
constexpr size_t FLASH_REJECT_DEPTH = 32;

// A write that would have had to set bits.
struct FlashRejectedWrite {
	uint64_t at_us;
	uint32_t addr;        // start of the write
	uint32_t count;
	uint32_t first_bad;   // address of the first byte that needed a bit set
	uint8_t cell;         // that byte's contents before the write
	uint8_t data;         // and what was to be written
};

// Opens (creating it erased when missing) `flash.bin` in the directory and
// maps the sector. 0, -EBUSY if already open, or the host's negative errno
// (-EEXIST when the sector's address range is taken).
int flash_open(const char *instance_dir);

// Flushes and unmaps; the window address is free again.
void flash_close();

// Writes the image to the file now. 0 or a negative errno.
int flash_flush();

// The sector as the firmware sees it (FLASH_PARAM_BASE), null while closed.
const uint8_t *flash_window();

// Writes must start and end on multiples of `bytes` (1: any byte; the
// default). Failing writes return -EINVAL.
void flash_set_granularity(uint32_t bytes);

// The next write programs at most `bytes` bytes, then the power is cut.
// A write of that many bytes or fewer completes before the cut. With
// `skip_writes`, that many writes complete first and the cut hits the one
// after them (e.g. the second write of a two-step update).
void flash_cut_after(size_t bytes, unsigned skip_writes = 0);

// The next erase clears only the first `bytes` (rounded down to whole
// words), then the power is cut.
void flash_cut_erase(size_t bytes = FLASH_PARAM_SIZE / 2);

// Disarms a pending cut.
void flash_cancel_cut();

// Called at a power cut after the flush; null restores the default
// (_exit with status 0x52).
void flash_set_reset_hook(void (*hook)());

// A worn-out sector: setting it programs every byte to 0 (so the sector
// holds neither a valid entry nor blank space), and while it is set every
// erase fails with -EIO and leaves the cells alone. Clearing it only lets
// erases work again.
void flash_set_worn(bool worn);

// Copies up to `max` rejected writes, oldest first; returns how many.
size_t flash_rejected_writes(FlashRejectedWrite *out, size_t max);

} // namespace emu

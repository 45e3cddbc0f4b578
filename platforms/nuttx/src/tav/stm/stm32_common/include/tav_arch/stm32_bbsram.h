#pragma once

// The battery-backed SRAM of the STM32F4 (4 KiB) as a few small files
// "<devpath>0", "<devpath>1", ... Each file keeps a header with its length,
// the time of its last write and a CRC over header and contents; a file
// whose CRC does not match when the files are set up starts empty. A write
// replaces the contents from the file position on.

#include <stdint.h>
#include <time.h>

#define STM32_BBSRAM_SIZE        4096
#define STM32_BBSRAM_HEADER_SIZE 16     // taken from the SRAM by each file
#define STM32_BBSRAM_MAX_FILES   8

// In the size list: this file gets the rest of the SRAM (last entry only).
#define STM32_BBSRAM_SIZE_REST   (-1)

// Descriptor ioctl: fills a struct bbsram_desc_s (arg is its address).
#define STM32_BBSRAM_GETDESC_IOCTL 0x2B00

struct bbsram_desc_s {
	int32_t fileno;
	uint32_t length;            // bytes written
	uint32_t capacity;          // size of the file
	struct timespec lastwrite;  // 0 when never written
};

#ifdef __cplusplus
extern "C" {
#endif

// Lays out one file per entry of `sizes` (ended by 0) under `devpath`.
// Returns the number of files, -EINVAL for a bad list, -ENOSPC when the
// files do not fit.
int stm32_bbsraminitialize(const char *devpath, const int *sizes);

// Stores a crash record in file `fileno` from the crash path (no locks, no
// allocation). Returns `length`; -ENXIO when the SRAM is not set up or the
// file's header is damaged, -ENOSPC when the record does not fit, -EINVAL
// for a negative length or a missing record.
int stm32_bbsram_savepanic(int fileno, const uint8_t *context, int length);

#ifdef __cplusplus
}
#endif

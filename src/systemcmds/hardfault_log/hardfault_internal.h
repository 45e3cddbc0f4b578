#pragma once

// Helpers shared by the parts of the hard-fault log.

#include <tav_arch/stm32_bbsram.h>

#include <stddef.h>
#include <time.h>

namespace hardfault
{
// One message line of the command, after the caller's name: "[caller] ...".
void message(const char *caller, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Opens the record file and reads its descriptor: the open descriptor (to be
// closed by the caller), or -ENOENT / -EIO (reported under `caller` unless
// `quiet`).
int open_record(const char *caller, bbsram_desc_s *desc, bool quiet);

// A write time of 0: the file was never written.
inline bool never_written(const bbsram_desc_s &desc)
{
	return desc.lastwrite.tv_sec == 0 && desc.lastwrite.tv_nsec == 0;
}

// The write time in UTC as `format` (strftime); false when it does not fit.
bool format_time(const struct timespec &t, const char *format, char *out, size_t size);
} // namespace hardfault

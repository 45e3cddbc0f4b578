#pragma once

// A host-backed stand-in for the firmware's file calls that the codec uses
// (tav_open, tav_close, tav_read, tav_write, tav_lseek, tav_fsync), for the
// codec's tests only: paths are host paths. Faults can be injected.

#include <sys/types.h>

namespace host_files
{

// Writes succeed for this many more bytes in total, then are cut short
// (ENOSPC); a negative budget never cuts.
void limit_writes(long bytes);

// Seeks fail (EIO) while set.
void fail_seeks(bool fail);

// No faults.
void reset();

} // namespace host_files

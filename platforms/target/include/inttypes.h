#pragma once

// The C library's format macros. They need the library's own integer type
// markers, which the compiler's freestanding <stdint.h> does not set: the
// library's <sys/types.h> sets them first.

#include <sys/types.h>
#include_next <inttypes.h>

/*
 * Converts times to ticks and back with integer macros evaluated in the argument's type.
 */
#pragma once

// The system tick of the operating system: 1 ms.

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#define USEC_PER_TICK 1000
#define TICK_PER_SEC 1000
#define MSEC_PER_TICK 1
#define NSEC_PER_TICK 1000000

// Rounds to the nearest tick: 1499 us gives 1, 1500 gives 2, and anything below 500 gives 0.
#define USEC2TICK(usec) (((usec) + (USEC_PER_TICK / 2)) / USEC_PER_TICK)
#define MSEC2TICK(msec) (((msec) + (MSEC_PER_TICK / 2)) / MSEC_PER_TICK)
#define SEC2TICK(sec) ((sec) * TICK_PER_SEC)
#define TICK2USEC(tick) ((tick) * USEC_PER_TICK)
#define TICK2MSEC(tick) ((tick) * MSEC_PER_TICK)

#ifdef __cplusplus
extern "C" {
#endif

clock_t clock_systime_ticks(void);

#ifdef __cplusplus
}
#endif

#pragma once

// What the board's C library declares beyond newlib's headers; the cross
// build includes it ahead of every source.

#ifdef __cplusplus
extern "C" {
#endif

// <stdlib.h>: empties the calling task's environment.
int clearenv(void);

#ifdef __cplusplus
}
#endif

#pragma once

// Board control requests of the operating system.

#include <stdint.h>

#define BOARDIOC_INIT 0xff01      // board_app_initialize(arg)
#define BOARDIOC_POWEROFF 0xff02  // not available on this board
#define BOARDIOC_RESET 0xff03     // board_reset(arg): reset, arg 1 = into the boot loader

#ifdef __cplusplus
extern "C" {
#endif

// The request's result; -1 with errno for a failed or unknown request.
int boardctl(unsigned int cmd, uintptr_t arg);

#ifdef __cplusplus
}
#endif

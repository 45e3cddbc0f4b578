#pragma once

// The emulated processor's part of <nuttx/arch.h>.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The stack pointer of the caller.
static inline uintptr_t up_getsp(void)
{
	return (uintptr_t)__builtin_frame_address(0);
}

#ifdef __cplusplus
}
#endif

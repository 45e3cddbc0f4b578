#pragma once

// The Cortex-M4's part of <nuttx/arch.h>.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The stack pointer of the caller.
static inline uintptr_t up_getsp(void)
{
	uintptr_t sp;
	__asm__ volatile("mov %0, sp" : "=r"(sp));
	return sp;
}

#ifdef __cplusplus
}
#endif

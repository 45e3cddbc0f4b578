// The OS's data the firmware reads, for the link only (see os_link_only.S):
// no exception is being handled, and the idle task's stack is the main stack.

#include <stdint.h>

extern uint32_t _estack;

volatile uint32_t *g_current_regs;
const uintptr_t g_idle_topstack = (uintptr_t)&_estack;

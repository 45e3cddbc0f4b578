#pragma once

// Processor-level calls of the operating system.

#include <nuttx/irq.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The processor's own part of each build: up_getsp().
#include <arch/arch.h>

// What the OS writes into stack memory before a task runs: words still
// holding it were never used.
#define STACK_COLOR 0xdeadbeefu

#ifdef __cplusplus
extern "C" {
#endif

// Busy waits (on the emulation's simulated clock they move time by their
// argument, as if the processor were held for that long).
void up_udelay(useconds_t us);
void up_ndelay(unsigned long ns);

// Resets the processor. The emulated board flushes its instance files and
// exits with 0x52, or 0x42 when RTC backup register 0 holds the boot-loader
// marker.
void up_systemreset(void);

// Low-level console output: direct writes to the console, safe in signal handlers.
void up_putc(int ch);
void up_lowputc(char ch);
void up_puts(const char *str);

// The interrupt stack the fault handler runs on: its top (highest address)
// and size in bytes; 0 and 0 when there is none. In the emulation it is the
// calling thread's signal stack, set up while faults are captured.
uintptr_t up_intstack_top(void);
size_t up_intstack_size(void);

// Top of the idle task's stack (0 in the emulation: its idle task has no
// stack of its own).
extern const uintptr_t g_idle_topstack;

// The processor's CONTROL register.
uint32_t getcontrol(void);

#ifdef __cplusplus
}
#endif

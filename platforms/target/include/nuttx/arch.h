#pragma once

// Processor-level calls of the OS.

#include <nuttx/irq.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// What the OS writes into stack memory before a task runs.
#define STACK_COLOR 0xdeadbeefu

#ifdef __cplusplus
extern "C" {
#endif

void up_udelay(useconds_t us);
void up_ndelay(unsigned long ns);
void up_systemreset(void);
void up_putc(int ch);
void up_lowputc(char ch);
void up_puts(const char *str);

static inline uintptr_t up_getsp(void)
{
	uintptr_t sp;
	__asm__ volatile("mov %0, sp" : "=r"(sp));
	return sp;
}

uintptr_t up_intstack_top(void);
size_t up_intstack_size(void);
extern const uintptr_t g_idle_topstack;
uint32_t getcontrol(void);

#ifdef __cplusplus
}
#endif

#pragma once

// Interrupts of the OS: the critical section, handlers by number, and the
// saved exception context of the processor: 53 words in the order the
// fault handler of the OS stores them, and the OS's pointer to the context of
// the fault being handled.

#include <stdbool.h>
#include <stdint.h>

// Slots of a saved context.
#define XCPT_REG_SP         0   // stack pointer at the fault
#define XCPT_REG_BASEPRI    1
#define XCPT_REG_R4         2   // r4..r11 in slots 2..9
#define XCPT_REG_EXC_RETURN 10
#define XCPT_REG_S16        11  // s16..s31 in slots 11..26
#define XCPT_REG_R0         27  // r0..r3 in slots 27..30
#define XCPT_REG_R12        31
#define XCPT_REG_LR         32
#define XCPT_REG_PC         33
#define XCPT_REG_XPSR       34
#define XCPT_REG_S0         35  // s0..s15 in slots 35..50
#define XCPT_REG_FPSCR      51
#define XCPTCONTEXT_REGS    53

typedef uint32_t irqstate_t;
typedef int (*xcpt_t)(int irq, void *context, void *arg);

// The mask itself is the processor's part of each build: up_irq_save(),
// up_irq_restore(), enter_critical_section(), leave_critical_section().
#include <arch/irq.h>

#ifdef __cplusplus
extern "C" {
#endif

// The context saved by the fault being handled; null outside a fault.
extern volatile uint32_t *g_current_regs;
#define CURRENT_REGS g_current_regs

// Handlers attached by number, run one at a time.
int irq_attach(int irq, xcpt_t isr, void *arg);
void up_enable_irq(int irq);
void up_disable_irq(int irq);
bool up_interrupt_context(void);

#ifdef __cplusplus
}
#endif

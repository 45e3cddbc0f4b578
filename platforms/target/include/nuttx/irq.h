#pragma once

// Interrupt control of the OS, and the register frame it saves on an
// exception (word slots).

#include <stdbool.h>
#include <stdint.h>

#define XCPT_REG_SP         0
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

#ifdef __cplusplus
extern "C" {
#endif

irqstate_t up_irq_save(void);
void up_irq_restore(irqstate_t flags);
irqstate_t enter_critical_section(void);
void leave_critical_section(irqstate_t flags);
int irq_attach(int irq, xcpt_t isr, void *arg);
void up_enable_irq(int irq);
void up_disable_irq(int irq);
bool up_interrupt_context(void);

// The frame of the exception being handled, null outside one.
extern volatile uint32_t *g_current_regs;
#define CURRENT_REGS g_current_regs

#ifdef __cplusplus
}
#endif

#pragma once

// Interrupt emulation: one global recursive lock stands for the interrupt
// mask; handlers run one at a time on the interrupt thread, holding it.

#include <stdint.h>

typedef uint32_t irqstate_t;
typedef int (*xcpt_t)(int irq, void *context, void *arg);

extern "C" {
irqstate_t up_irq_save(void);
void up_irq_restore(irqstate_t flags);
irqstate_t enter_critical_section(void);
void leave_critical_section(irqstate_t flags);
int irq_attach(int irq, xcpt_t isr, void *arg);
void up_enable_irq(int irq);
void up_disable_irq(int irq);
bool up_interrupt_context(void);
}

namespace emu
{
// Marks the interrupt pending; the interrupt thread runs its handler (if
// attached and enabled) as soon as no higher-priority (lower-numbered) one is pending.
void raise_irq(int irq);
} // namespace emu

#pragma once

// The Cortex-M4's interrupt mask (included by <nuttx/irq.h>).

#ifdef __cplusplus
extern "C" {
#endif

// Masks interrupts; returns the state to give to up_irq_restore().
irqstate_t up_irq_save(void);
// Unmasks down to `flags`.
void up_irq_restore(irqstate_t flags);
irqstate_t enter_critical_section(void);
void leave_critical_section(irqstate_t flags);

#ifdef __cplusplus
}
#endif

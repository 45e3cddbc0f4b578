#pragma once

// The processor's interrupt mask: saving and restoring it, and the handler type.
// Here one global recursive lock of the emulation stands for the mask.

#include <stdint.h>

typedef uint32_t irqstate_t;
typedef int (*xcpt_t)(int irq, void *context, void *arg);

#ifdef __cplusplus
extern "C" {
#endif

irqstate_t up_irq_save(void);
void up_irq_restore(irqstate_t flags);

#ifdef __cplusplus
}
#endif

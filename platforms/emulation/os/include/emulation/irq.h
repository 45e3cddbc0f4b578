#pragma once

// Interrupt emulation: one global recursive lock stands for the interrupt
// mask; handlers run one at a time on the interrupt thread, holding it.

#include <nuttx/irq.h>

namespace emu
{
// Marks the interrupt pending; the interrupt thread runs its handler (if
// attached and enabled) as soon as no higher-priority (lower-numbered) one is pending.
void raise_irq(int irq);
} // namespace emu

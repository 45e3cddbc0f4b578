#pragma once

// Register access and interrupt control of the microcontroller:
// getreg32/putreg32/modifyreg32, irq_attach/up_enable_irq/up_disable_irq,
// up_irq_save/up_irq_restore with irqstate_t, and the handler type xcpt_t.
// They come from the OS's processor headers; in the host build the emulation
// layer offers the same calls over its peripheral models.

#include <arch/io.h>
#include <nuttx/irq.h>

// Interrupts masked for the life of the object; the previous state comes
// back when it ends, on every way out of the scope.
class InterruptMask
{
public:
	InterruptMask() : _flags(up_irq_save()) {}
	~InterruptMask() { up_irq_restore(_flags); }
	InterruptMask(const InterruptMask &) = delete;
	InterruptMask &operator=(const InterruptMask &) = delete;
private:
	irqstate_t _flags;
};

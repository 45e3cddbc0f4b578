#pragma once

// Register access and interrupt control of the microcontroller:
// getreg32/putreg32/modifyreg32, and from the OS's <nuttx/arch.h>
// irq_attach/up_enable_irq/up_disable_irq, up_irq_save/up_irq_restore with
// irqstate_t, and the handler type xcpt_t. In the host build the emulation
// layer offers the same calls over its peripheral models.

#include <nuttx/arch.h>
#include <stdint.h>

extern "C" {
uint32_t getreg32(uint32_t addr);
void putreg32(uint32_t value, uint32_t addr);
void modifyreg32(uint32_t addr, uint32_t clearbits, uint32_t setbits);
uint16_t getreg16(uint32_t addr);
void putreg16(uint16_t value, uint32_t addr);
uint8_t getreg8(uint32_t addr);
void putreg8(uint8_t value, uint32_t addr);
}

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

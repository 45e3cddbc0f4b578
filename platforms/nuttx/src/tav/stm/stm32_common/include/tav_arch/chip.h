#pragma once

// Register access and interrupt control of the microcontroller:
// getreg32/putreg32/modifyreg32, irq_attach/up_enable_irq/up_disable_irq,
// up_irq_save/up_irq_restore with irqstate_t, and the handler type xcpt_t.
// The OS provides them; in the host build the emulation layer offers the
// same calls over its peripheral models.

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

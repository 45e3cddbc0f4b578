// Register access and the interrupt mask on the Cortex-M4: what the chip
// interface declares, done as the processor does it.

#include <stdbool.h>
#include <stdint.h>

typedef uint32_t irqstate_t;

uint32_t getreg32(uint32_t addr) { return *(volatile uint32_t *)(uintptr_t)addr; }
void putreg32(uint32_t value, uint32_t addr) { *(volatile uint32_t *)(uintptr_t)addr = value; }
uint16_t getreg16(uint32_t addr) { return *(volatile uint16_t *)(uintptr_t)addr; }
void putreg16(uint16_t value, uint32_t addr) { *(volatile uint16_t *)(uintptr_t)addr = value; }
uint8_t getreg8(uint32_t addr) { return *(volatile uint8_t *)(uintptr_t)addr; }
void putreg8(uint8_t value, uint32_t addr) { *(volatile uint8_t *)(uintptr_t)addr = value; }

void modifyreg32(uint32_t addr, uint32_t clearbits, uint32_t setbits)
{
	// Read-modify-write with interrupts masked, so that no handler's write
	// to the same register is lost.
	uint32_t primask;
	__asm__ volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask)::"memory");
	putreg32((getreg32(addr) & ~clearbits) | setbits, addr);
	__asm__ volatile("msr primask, %0" ::"r"(primask) : "memory");
}

irqstate_t up_irq_save(void)
{
	irqstate_t primask;
	__asm__ volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask)::"memory");
	return primask;
}

void up_irq_restore(irqstate_t flags)
{
	__asm__ volatile("msr primask, %0" ::"r"(flags) : "memory");
}

irqstate_t enter_critical_section(void) { return up_irq_save(); }
void leave_critical_section(irqstate_t flags) { up_irq_restore(flags); }

// In a handler the exception number in IPSR is not zero.
bool up_interrupt_context(void)
{
	uint32_t ipsr;
	__asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
	return ipsr != 0;
}

// NVIC set-enable and clear-enable registers; numbers below 0 are the
// processor's own exceptions, which are always enabled.
#define NVIC_ISER0 0xE000E100u
#define NVIC_ICER0 0xE000E180u

void up_enable_irq(int irq)
{
	if (irq >= 0) {
		putreg32(1u << ((unsigned)irq & 31u), NVIC_ISER0 + 4u * ((unsigned)irq >> 5));
	}
}

void up_disable_irq(int irq)
{
	if (irq >= 0) {
		putreg32(1u << ((unsigned)irq & 31u), NVIC_ICER0 + 4u * ((unsigned)irq >> 5));
	}
}

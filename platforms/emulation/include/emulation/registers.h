#pragma once

// Peripheral registers are reached only through these calls; each access is
// dispatched by address to the peripheral model that covers it. An address no
// model covers is a fatal emulation error naming the address.

#include <stdint.h>

namespace emu
{
class Peripheral
{
public:
	virtual ~Peripheral() = default;
	virtual uint32_t read(uint32_t offset) = 0;
	virtual void write(uint32_t offset, uint32_t value) = 0;
};

// Registers a model for [base, base + size).
void register_peripheral(uint32_t base, uint32_t size, Peripheral *model);
} // namespace emu

extern "C" {
uint32_t getreg32(uint32_t addr);
void putreg32(uint32_t value, uint32_t addr);
void modifyreg32(uint32_t addr, uint32_t clearbits, uint32_t setbits);
uint16_t getreg16(uint32_t addr);
void putreg16(uint16_t value, uint32_t addr);
uint8_t getreg8(uint32_t addr);
void putreg8(uint8_t value, uint32_t addr);
}

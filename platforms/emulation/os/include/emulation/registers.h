#pragma once

// Peripheral registers are reached only through these calls; each access is
// dispatched by address to the peripheral model that covers it. An address no
// model covers is a fatal emulation error naming the address.

#include <stdint.h>
#include <tav_arch/chip.h>   // the access calls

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


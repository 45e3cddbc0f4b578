#pragma once

// Which chip model sits where: SPI devices by (bus, chip-select pin), I2C
// devices by (bus, 7-bit address). The bus models look devices up here; tests
// and the control interface attach and detach them (a detached chip is an
// absent chip). The registry does not own the models.
//
// Buses are numbered from 1. Pins are pin codes (tav_arch/stm32_gpio.h), of
// which only port and pin count. Every call takes the interrupt-mask lock.

#include <emulation/sim/device.h>

#include <stddef.h>
#include <stdint.h>

namespace emu
{
namespace sim
{

constexpr int SPI_BUSES = 3;
constexpr int I2C_BUSES = 3;
constexpr size_t SPI_SLOTS = 8;    // per bus
constexpr size_t I2C_SLOTS = 16;   // per bus

struct SpiSlot {
	uint32_t cs_pin{0};             // port and pin of the chip select
	SpiDevice *device{nullptr};     // null: free slot
	bool active{false};             // inside a transaction (begin seen, end not yet)
};

// False for a bad bus, a null device, a chip select already taken or a full bus.
bool attach_spi(int bus, uint32_t cs_pin, SpiDevice *device);

// Removes the device; one inside a transaction gets its end() first.
// False when nothing was attached there.
bool detach_spi(int bus, uint32_t cs_pin);

// The slot of the chip select, or null.
SpiSlot *spi_slot(int bus, uint32_t cs_pin);

// The bus's SPI_SLOTS slots (free ones have no device), or null for a bad bus.
SpiSlot *spi_slots(int bus);

// Addresses 0x01..0x7F (0 is the general call). False for a bad bus or
// address, a null device, an address already taken or a full bus.
bool attach_i2c(int bus, uint8_t address, I2cDevice *device);
bool detach_i2c(int bus, uint8_t address);

// The device at the address, or null.
I2cDevice *i2c_device(int bus, uint8_t address);

// Copies up to `max` devices of the bus, in slot order; returns how many.
size_t i2c_devices(int bus, I2cDevice **out, size_t max);

// Empties every bus (no end() calls).
void detach_all();

} // namespace sim
} // namespace emu

// Chip models by bus slot. See emulation/sim/registry.h.

#include <emulation/sim/registry.h>

#include <emulation/clock.h>
#include <emulation/irq.h>
#include <emulation/mask_guard.h>
#include <tav_arch/stm32_gpio.h>

namespace emu
{
namespace sim
{
namespace
{

// Holds the attached chips in fixed tables, one row per bus, and finds them by linear search. A
// slot is free exactly when its device pointer is null: attaching takes the first free slot, and
// detaching puts the slot back to its defaults. The tables keep bare pointers, so a model must be
// detached before it is destroyed.
struct I2cSlot {
	uint8_t address{0};
	I2cDevice *device{nullptr};
};

SpiSlot g_spi[SPI_BUSES][SPI_SLOTS];
I2cSlot g_i2c[I2C_BUSES][I2C_SLOTS];

bool spi_bus_ok(int bus) { return bus >= 1 && bus <= SPI_BUSES; }
bool i2c_bus_ok(int bus) { return bus >= 1 && bus <= I2C_BUSES; }

// The caller checks the bus first, because it indexes the table here. Output flags in the pin code
// are dropped before the comparison, in the same way as when the slot was filled.
SpiSlot *find_spi(int bus, uint32_t cs_pin)
{
	for (SpiSlot &s : g_spi[bus - 1]) {
		if (s.device != nullptr && s.cs_pin == GPIO_PIN_ID(cs_pin)) {
			return &s;
		}
	}

	return nullptr;
}

I2cSlot *find_i2c(int bus, uint8_t address)
{
	for (I2cSlot &s : g_i2c[bus - 1]) {
		if (s.device != nullptr && s.address == address) {
			return &s;
		}
	}

	return nullptr;
}

} // namespace

bool attach_spi(int bus, uint32_t cs_pin, SpiDevice *device)
{
	MaskGuard guard;

	// The bus check must stay first: it keeps find_spi from indexing outside the table.
	if (!spi_bus_ok(bus) || device == nullptr || find_spi(bus, cs_pin) != nullptr) {
		return false;
	}

	for (SpiSlot &s : g_spi[bus - 1]) {
		if (s.device == nullptr) {
			s = SpiSlot{GPIO_PIN_ID(cs_pin), device, false};
			return true;
		}
	}

	return false;
}

bool detach_spi(int bus, uint32_t cs_pin)
{
	MaskGuard guard;
	SpiSlot *s = spi_bus_ok(bus) ? find_spi(bus, cs_pin) : nullptr;

	if (s == nullptr) {
		return false;
	}

	// The device has to hear end() before the slot is cleared, as its pointer is lost afterwards.
	if (s->active) {
		s->device->end(now_us());
	}

	*s = SpiSlot{};
	return true;
}

SpiSlot *spi_slot(int bus, uint32_t cs_pin)
{
	MaskGuard guard;
	// The result points into the static table, so after a detach it shows a free or reused slot.
	return spi_bus_ok(bus) ? find_spi(bus, cs_pin) : nullptr;
}

SpiSlot *spi_slots(int bus)
{
	return spi_bus_ok(bus) ? g_spi[bus - 1] : nullptr;
}

bool attach_i2c(int bus, uint8_t address, I2cDevice *device)
{
	MaskGuard guard;

	if (!i2c_bus_ok(bus) || address == 0 || address > 0x7F || device == nullptr
	    || find_i2c(bus, address) != nullptr) {
		return false;
	}

	for (I2cSlot &s : g_i2c[bus - 1]) {
		if (s.device == nullptr) {
			s = I2cSlot{address, device};
			return true;
		}
	}

	return false;
}

bool detach_i2c(int bus, uint8_t address)
{
	MaskGuard guard;
	I2cSlot *s = i2c_bus_ok(bus) ? find_i2c(bus, address) : nullptr;

	if (s == nullptr) {
		return false;
	}

	*s = I2cSlot{};
	return true;
}

I2cDevice *i2c_device(int bus, uint8_t address)
{
	MaskGuard guard;
	I2cSlot *s = i2c_bus_ok(bus) ? find_i2c(bus, address) : nullptr;
	return s == nullptr ? nullptr : s->device;
}

size_t i2c_devices(int bus, I2cDevice **out, size_t max)
{
	MaskGuard guard;
	size_t n = 0;

	if (!i2c_bus_ok(bus)) {
		return 0;
	}

	for (const I2cSlot &s : g_i2c[bus - 1]) {
		// Free slots can lie between used ones, so the scan goes through the whole row.
		if (s.device != nullptr && n < max) {
			out[n++] = s.device;
		}
	}

	return n;
}

void detach_all()
{
	MaskGuard guard;

	for (auto &bus : g_spi) {
		for (SpiSlot &s : bus) {
			s = SpiSlot{};
		}
	}

	for (auto &bus : g_i2c) {
		for (I2cSlot &s : bus) {
			s = I2cSlot{};
		}
	}
}

} // namespace sim
} // namespace emu

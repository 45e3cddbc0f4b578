#pragma once

// A tiny sensor chip for the driver-start tests: an identity register and
// a sample counter, on an I2C address or behind an SPI chip select. Built
// apart from the tests, with the type information the emulation's classes
// carry.

#include <emulation/sim/device.h>

#include <stdint.h>

namespace test_chips
{

constexpr uint8_t REG_WHO_AM_I = 0x0F;
constexpr uint8_t WHO_AM_I = 0x5A;
constexpr uint8_t REG_SAMPLE = 0x20;   // counts up on every read

class Registers
{
public:
	uint8_t read(uint8_t reg);

private:
	uint8_t _sample{0};
};

// Write: the register address; read: that register.
class I2cSensorChip : public emu::sim::I2cDevice
{
public:
	int write(const uint8_t *d, size_t n, hrt_abstime now) override;
	int read(uint8_t *d, size_t n, hrt_abstime now) override;

private:
	Registers _registers;
	uint8_t _address{0};
};

// First byte: the register address with bit 7 set for a read; the register
// comes back in the next byte.
class SpiSensorChip : public emu::sim::SpiDevice
{
public:
	void begin(hrt_abstime now) override;
	uint8_t exchange(uint8_t mosi) override;
	void end(hrt_abstime now) override;

private:
	Registers _registers;
	uint8_t _address{0};
	unsigned _index{0};
};

} // namespace test_chips

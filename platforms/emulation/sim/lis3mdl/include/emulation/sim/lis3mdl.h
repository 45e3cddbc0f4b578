#pragma once

// Register-level model of the LIS3MDL magnetometer, on SPI (bit 7 of the
// first byte reads, bit 6 moves the address on) or I2C (register pointer,
// then data; reads always move the address on).
//
// CTRL_REG1..5 (0x20..0x24) read back as written; CTRL_REG2 bits 6..5 set
// the range (4, 8, 12, 16 gauss: 6842, 3421, 2281, 1711 counts per gauss).
// CTRL_REG3 bits 1..0: 0 continuous conversion at 80 Hz (one sample every
// 12.5 ms from the time it was set), 1 one conversion at once, then idle.
// A sample is the world's field in board axes (the chip is mounted without
// rotation), int16 little-endian x, y, z at OUT_X_L (0x28), and the
// temperature at TEMP_OUT_L (0x2E) as (T - 25) x 8.

#include <emulation/sim/register_chip.h>
#include <emulation/sim/world.h>

#include <stdint.h>

namespace emu
{
namespace sim
{

class Lis3mdl : public RegisterChip
{
public:
	static constexpr uint8_t WHO_AM_I = 0x0F;
	static constexpr uint8_t CTRL_REG1 = 0x20;
	static constexpr uint8_t CTRL_REG2 = 0x21;
	static constexpr uint8_t CTRL_REG3 = 0x22;
	static constexpr uint8_t CTRL_REG4 = 0x23;
	static constexpr uint8_t CTRL_REG5 = 0x24;
	static constexpr uint8_t STATUS = 0x27;
	static constexpr uint8_t OUT_X_L = 0x28;
	static constexpr uint8_t TEMP_OUT_L = 0x2E;
	static constexpr uint8_t IDENTITY = 0x3D;
	static constexpr uint32_t PERIOD_US = 12500;

	Lis3mdl();

	void power_on(hrt_abstime now);

	uint32_t maxClockHz() const override { return 11000000; }

	// Counts per gauss of the range set now.
	static float sensitivity(uint8_t ctrl_reg2);

	// Inspection.
	uint32_t samples() const;
	uint8_t reg(uint8_t address) const;

	// Knobs.
	void set_identity(uint8_t id);

protected:
	Command decodeSpi(uint8_t command) const override;
	void catchUp(hrt_abstime now) override;
	void written(uint8_t address, uint8_t value) override;

private:
	void sample();

	uint8_t _identity{IDENTITY};
	NoiseSource _noise;
	bool _continuous{false};
	hrt_abstime _t0{0};
	uint64_t _taken{0};
	uint32_t _samples{0};
};

} // namespace sim
} // namespace emu

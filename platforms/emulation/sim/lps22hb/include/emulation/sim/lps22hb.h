#pragma once

// Register-level model of the LPS22HB pressure sensor, on SPI (bit 7 of the
// first byte reads) or I2C (register pointer, then data). Multi-byte
// transfers move the address on while CTRL_REG2's IF_ADD_INC (bit 4, set at
// reset) is set.
//
// CTRL_REG2: BOOT (bit 7) or SWRESET (bit 2) returns every register to its
// reset value, the bits clearing themselves; ONE_SHOT (bit 0) runs one
// conversion and clears itself. A conversion writes the world's pressure
// (24-bit two's complement, 4096 counts per hPa) and temperature (signed
// 16-bit, 100 counts per degree) and sets P_DA and T_DA in STATUS; reading
// the pressure's high byte clears P_DA, the temperature's high byte T_DA.

#include <emulation/sim/register_chip.h>
#include <emulation/sim/world.h>

#include <stdint.h>

namespace emu
{
namespace sim
{

class Lps22hb : public RegisterChip
{
public:
	static constexpr uint8_t WHO_AM_I = 0x0F;
	static constexpr uint8_t CTRL_REG1 = 0x10;
	static constexpr uint8_t CTRL_REG2 = 0x11;
	static constexpr uint8_t STATUS = 0x27;
	static constexpr uint8_t PRESS_OUT_XL = 0x28;
	static constexpr uint8_t TEMP_OUT_L = 0x2B;
	static constexpr uint8_t IDENTITY = 0xB1;

	Lps22hb();

	void power_on(hrt_abstime now);

	uint32_t maxClockHz() const override { return 10000000; }

	// Inspection.
	uint32_t conversions() const;
	uint32_t resets() const;

	// Knobs.
	void set_identity(uint8_t id);

protected:
	Command decodeSpi(uint8_t command) const override;
	bool i2cIncrement() const override;
	uint8_t busRead(uint8_t address) override;
	void written(uint8_t address, uint8_t value) override;

private:
	void convert();

	uint8_t _identity{IDENTITY};
	NoiseSource _noise;
	uint32_t _conversions{0};
	uint32_t _resets{0};
};

} // namespace sim
} // namespace emu

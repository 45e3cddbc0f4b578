#pragma once

// Register-level model of the BMP280 pressure and temperature sensor, on SPI
// (read: address | 0x80; write: address & 0x7F; the chip's registers all lie
// at 0x80 and above) or I2C (register pointer, then data), auto-incrementing.
//
// Registers: calibration 0x88..0x9F (24 bytes, little-endian trimming
// values), ID 0xD0, reset 0xE0 (0xB6: control and configuration back to 0,
// calibration kept), status 0xF3, control 0xF4, configuration 0xF5, data
// 0xF7..0xFC (pressure msb, lsb, xlsb, temperature msb, lsb, xlsb; 20-bit
// values, xlsb in bits 7..4).
//
// A write of forced mode (control bits 1..0 = 01 or 10) runs one conversion:
// the world's pressure (with noise) and temperature become the raw values
// that the chip's compensation turns back into them, and the mode returns
// to sleep. The default trimming values are the chip maker's worked example.

#include <emulation/sim/register_chip.h>
#include <emulation/sim/world.h>

#include <stdint.h>

namespace emu
{
namespace sim
{

class Bmp280 : public RegisterChip
{
public:
	static constexpr uint8_t CALIB = 0x88;
	static constexpr uint8_t ID = 0xD0;
	static constexpr uint8_t RESET = 0xE0;
	static constexpr uint8_t STATUS = 0xF3;
	static constexpr uint8_t CTRL_MEAS = 0xF4;
	static constexpr uint8_t CONFIG = 0xF5;
	static constexpr uint8_t DATA = 0xF7;
	static constexpr uint8_t CHIP_ID = 0x58;

	struct Calibration {
		uint16_t t1;
		int16_t t2, t3;
		uint16_t p1;
		int16_t p2, p3, p4, p5, p6, p7, p8, p9;
	};

	static constexpr Calibration EXAMPLE_CALIBRATION{27504, 26435, -1000, 36477, -10685, 3024, 2855, 140, -7,
							15500, -14600, 6000};

	Bmp280();

	// Power-on: registers to reset, the example calibration, knobs cleared,
	// noise reseeded from the world.
	void power_on(hrt_abstime now);

	uint32_t maxClockHz() const override { return 10000000; }

	// The chip's compensation of raw 20-bit values, in double precision:
	// degrees Celsius, and pascal (t_fine from the temperature).
	static double compensate_temperature(const Calibration &c, int32_t adc_t, double *t_fine);
	static double compensate_pressure(const Calibration &c, int32_t adc_p, double t_fine);

	// Inspection.
	uint32_t conversions() const;
	int32_t raw_pressure() const;
	int32_t raw_temperature() const;

	// Knobs.
	void set_identity(uint8_t id);
	void set_calibration(const Calibration &c);

protected:
	uint8_t busRead(uint8_t address) override;
	Command decodeSpi(uint8_t command) const override;
	void written(uint8_t address, uint8_t value) override;

private:
	void load_calibration();
	void convert();

	Calibration _cal{EXAMPLE_CALIBRATION};
	uint8_t _identity{CHIP_ID};
	NoiseSource _noise;
	uint32_t _conversions{0};
	int32_t _raw_p{0};
	int32_t _raw_t{0};
};

} // namespace sim
} // namespace emu

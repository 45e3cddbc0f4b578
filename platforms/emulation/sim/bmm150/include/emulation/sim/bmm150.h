#pragma once

// Register-level model of the BMM150 magnetometer on I2C (register pointer,
// then data, auto-incrementing).
//
// Power: after power-on the chip is suspended: only POWER_CONTROL (0x4B)
// answers and every other register reads 0. Setting its bit 0 powers the
// chip up (sleep mode, OP_MODE 0x06); the soft-reset bits 0x82 return the
// registers to their reset values and clear themselves. Writing 0 suspends
// it again.
//
// Self test: OP_MODE bit 0 starts it; 2 ms later the bit clears and bit 0
// of DATAX_LSB, DATAY_LSB and DATAZ_LSB tells the result (set: passed).
//
// Sampling: in normal mode (OP_MODE bits 2..1 = 0) one sample per period of
// the data-rate field (bits 5..3; 101 = 20 Hz), from the time normal mode
// began. A sample is the world's field in board axes (the chip is mounted
// without rotation), turned into the raw values that the chip's trim
// compensation maps back onto it, at a fixed Hall resistance. RHALL_LSB
// bit 0 flags new data until it has been read once.

#include <emulation/sim/register_chip.h>
#include <emulation/sim/world.h>

#include <stdint.h>

namespace emu
{
namespace sim
{

class Bmm150 : public RegisterChip
{
public:
	static constexpr uint8_t CHIP_ID = 0x40;
	static constexpr uint8_t DATAX_LSB = 0x42;
	static constexpr uint8_t RHALL_LSB = 0x48;
	static constexpr uint8_t STATUS = 0x4A;
	static constexpr uint8_t POWER_CONTROL = 0x4B;
	static constexpr uint8_t OP_MODE = 0x4C;
	static constexpr uint8_t REPXY = 0x51;
	static constexpr uint8_t REPZ = 0x52;
	static constexpr uint8_t IDENTITY = 0x32;
	static constexpr uint16_t RHALL = 6200;
	static constexpr uint32_t SELF_TEST_US = 2000;

	struct Trim {
		int8_t x1, y1, x2, y2;
		uint16_t z1;
		int16_t z2, z3, z4;
		uint8_t xy1;
		int8_t xy2;
		uint16_t xyz1;
	};

	static constexpr Trim TRIM{3, -2, 26, 27, 24747, 763, -40, 12, 29, -3, 6639};

	Bmm150();

	void power_on(hrt_abstime now);

	// The trim compensation of raw counts (micro tesla), and its inverse.
	static float compensate_xy(const Trim &t, int16_t raw, uint16_t rhall, int8_t d1, int8_t d2);
	static float compensate_z(const Trim &t, int16_t raw, uint16_t rhall);

	// Inspection.
	bool suspended() const;
	uint32_t samples() const;
	uint32_t soft_resets() const;
	uint32_t self_tests() const;

	// Knobs.
	void set_identity(uint8_t id);
	// Powers the chip up to sleep mode, as a chip left awake by an earlier run.
	void wake();
	void set_self_test_fails(bool fails);
	// While set, samples carry X at its overflow value and the overflow flag.
	void set_overflow(bool overflow);

protected:
	void catchUp(hrt_abstime now) override;
	uint8_t busRead(uint8_t address) override;
	void written(uint8_t address, uint8_t value) override;

private:
	bool powered() const { return (get(POWER_CONTROL) & 0x01) != 0; }
	bool normal_mode() const { return powered() && (get(OP_MODE) & 0x06) == 0; }
	uint32_t period_us() const;
	void to_reset_values();
	void load_trim();
	void sample();

	uint8_t _identity{IDENTITY};
	bool _self_test_fails{false};
	bool _overflow{false};
	NoiseSource _noise;

	hrt_abstime _self_test_at{0};
	bool _self_testing{false};
	bool _sampling{false};
	hrt_abstime _t0{0};
	uint64_t _taken{0};

	uint32_t _samples{0};
	uint32_t _soft_resets{0};
	uint32_t _self_tests{0};
};

} // namespace sim
} // namespace emu

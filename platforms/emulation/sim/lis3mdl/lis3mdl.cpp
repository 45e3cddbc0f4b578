// Model of the LIS3MDL. See emulation/sim/lis3mdl.h.

#include <emulation/sim/lis3mdl.h>

#include <emulation/mask_guard.h>

#include <math.h>

namespace emu
{
namespace sim
{
namespace
{

using Reg = RegisterMap::Register;

const Reg REGISTERS[] = {
	{0x0F, 0x3D, 0x00},   // WHO_AM_I
	{0x20, 0x10, 0xFF},   // CTRL_REG1
	{0x21, 0x00, 0x6C},   // CTRL_REG2: range 6..5, reboot 3, soft reset 2
	{0x22, 0x03, 0x27},   // CTRL_REG3: mode 1..0 (3: idle)
	{0x23, 0x00, 0x0E},   // CTRL_REG4
	{0x24, 0x00, 0xC0},   // CTRL_REG5
	{0x27, 0x00, 0x00},   // STATUS
	{0x28, 0, 0}, {0x29, 0, 0}, {0x2A, 0, 0}, {0x2B, 0, 0}, {0x2C, 0, 0}, {0x2D, 0, 0},
	{0x2E, 0, 0}, {0x2F, 0, 0},
};

// Rounds to the nearest count and saturates. A field of 5 gauss at 6842 counts per gauss gives
// 34210, stored as 32767. The clamp has to come before the cast, because converting an
// out-of-range float to int16_t is undefined.
int16_t to_int16(float v)
{
	const float r = roundf(v);
	return static_cast<int16_t>(r > 32767.f ? 32767.f : (r < -32768.f ? -32768.f : r));
}

} // namespace

Lis3mdl::Lis3mdl() : RegisterChip(REGISTERS, sizeof(REGISTERS) / sizeof(REGISTERS[0])) {}

// The noise is reseeded from the world's seed, so equal seeds start the same noise sequence. _t0
// and _taken stay as they are: written() sets both when continuous mode starts.
void Lis3mdl::power_on(hrt_abstime now)
{
	(void)now;
	MaskGuard guard;
	clearFaults();
	set_absent(false);
	reset();
	_identity = IDENTITY;
	_continuous = false;
	_samples = 0;
	_noise.reseed(world::seed() ^ 0x3d3dull);
}

float Lis3mdl::sensitivity(uint8_t ctrl_reg2)
{
	// A CTRL_REG2 value of 0x20 gives index 1, so 3421 counts per gauss.
	static constexpr float COUNTS[4] = {6842.f, 3421.f, 2281.f, 1711.f};
	return COUNTS[(ctrl_reg2 >> 5) & 0x03];
}

uint32_t Lis3mdl::samples() const
{
	MaskGuard guard;
	return _samples;
}

uint8_t Lis3mdl::reg(uint8_t address) const
{
	MaskGuard guard;
	return get(address);
}

void Lis3mdl::set_identity(uint8_t id)
{
	MaskGuard guard;
	_identity = id;
	set(WHO_AM_I, id);
}

RegisterChip::Command Lis3mdl::decodeSpi(uint8_t command) const
{
	// A command of 0xE8 becomes address 0x28, read, with increment.
	return Command{static_cast<uint8_t>(command & 0x3F), (command & 0x80) != 0, (command & 0x40) != 0};
}

void Lis3mdl::catchUp(hrt_abstime now)
{
	if (!_continuous) {
		return;
	}

	// Whole periods since _t0: 30000 us after the start gives 2.
	const uint64_t due = (now - _t0) / PERIOD_US;

	// When several periods have passed since the last call, one sample stands for all of them, so
	// _samples counts conversions made, not periods elapsed.
	if (due > _taken) {
		_taken = due;
		sample();
	}
}

void Lis3mdl::written(uint8_t address, uint8_t value)
{
	if (address != CTRL_REG3) {
		return;
	}

	const uint8_t mode = value & 0x03;

	if (mode == 0) {
		// Writing mode 0 again while already converting keeps the running sample phase.
		if (!_continuous) {
			_continuous = true;
			_t0 = now();
			_taken = 0;
		}

	} else {
		_continuous = false;

		if (mode == 1) {
			sample();
			set(CTRL_REG3, static_cast<uint8_t>(get(CTRL_REG3) | 0x03));   // idle after the conversion
		}
	}
}

void Lis3mdl::sample()
{
	const Vector3f b = world::magnetic_field();
	const float sigma = world::mag_noise();
	const float s = sensitivity(get(CTRL_REG2));
	// Noise is added in gauss before scaling. The braces fix the order of the draws as x, y, z,
	// which keeps a seeded run repeatable.
	const int16_t v[3] = {to_int16((b.x + sigma * _noise.normal()) * s), to_int16((b.y + sigma * _noise.normal()) * s),
			      to_int16((b.z + sigma * _noise.normal()) * s)};

	for (int i = 0; i < 3; i++) {
		const uint16_t u = static_cast<uint16_t>(v[i]);
		set(static_cast<uint8_t>(OUT_X_L + 2 * i), static_cast<uint8_t>(u & 0xFF));
		set(static_cast<uint8_t>(OUT_X_L + 2 * i + 1), static_cast<uint8_t>(u >> 8));
	}

	// 20 degrees gives -40, stored as 0xFFD8, low byte first.
	const uint16_t t = static_cast<uint16_t>(to_int16((world::temperature() - 25.f) * 8.f));
	set(TEMP_OUT_L, static_cast<uint8_t>(t & 0xFF));
	set(TEMP_OUT_L + 1, static_cast<uint8_t>(t >> 8));
	set(STATUS, 0x0F);
	_samples++;
}

} // namespace sim
} // namespace emu

// Model of the BMM150. See emulation/sim/bmm150.h.

#include <emulation/sim/bmm150.h>

#include <emulation/mask_guard.h>

#include <math.h>

namespace emu
{
namespace sim
{
namespace
{

using Reg = RegisterMap::Register;

// Turns the world's magnetic field into raw counts that the trim compensation maps back onto it,
// and serves them from a register table. written handles power changes and sets the start times of
// sampling and self test; catchUp measures from those times, ends a due self test and calls
// sample. busRead hides the registers while the chip is suspended. Inspection and knob calls take
// the mask lock; the bus hooks and private helpers take none themselves.
const Reg REGISTERS[] = {
	{0x40, 0x32, 0x00},   // CHIP_ID
	{0x42, 0x00, 0x00}, {0x43, 0x00, 0x00}, {0x44, 0x00, 0x00}, {0x45, 0x00, 0x00},
	{0x46, 0x00, 0x00}, {0x47, 0x00, 0x00}, {0x48, 0x00, 0x00}, {0x49, 0x00, 0x00},
	{0x4A, 0x00, 0x00},   // STATUS
	{0x4B, 0x00, 0x87},   // POWER_CONTROL: soft reset 0x82, power 0x01
	{0x4C, 0x06, 0xFF},   // OP_MODE: data rate 5..3, mode 2..1, self test 0
	{0x51, 0x00, 0xFF},   // REPXY
	{0x52, 0x00, 0xFF},   // REPZ
	{0x5D, 0, 0}, {0x5E, 0, 0}, {0x5F, 0, 0}, {0x60, 0, 0}, {0x61, 0, 0}, {0x62, 0, 0},
	{0x63, 0, 0}, {0x64, 0, 0}, {0x65, 0, 0}, {0x66, 0, 0}, {0x67, 0, 0}, {0x68, 0, 0},
	{0x69, 0, 0}, {0x6A, 0, 0}, {0x6B, 0, 0}, {0x6C, 0, 0}, {0x6D, 0, 0}, {0x6E, 0, 0},
	{0x6F, 0, 0}, {0x70, 0, 0}, {0x71, 0, 0},
};

// Data-rate field to the period of one sample.
constexpr uint32_t PERIOD_US[8] = {100000, 500000, 166667, 125000, 66667, 50000, 40000, 33333};

int16_t clamp(float v, int16_t lo, int16_t hi)
{
	const float r = roundf(v);
	return static_cast<int16_t>(r < lo ? lo : (r > hi ? hi : r));
}

// The factor of the X/Y compensation that depends on the Hall resistance.
float xy_gain(const Bmm150::Trim &t, uint16_t rhall, int8_t d2)
{
	// rhall is a divisor, so it must not be 0. With TRIM and RHALL = 6200, v is about 1160, f
	// about 258.04 and the X gain about 5.86, or 0.37 micro tesla per count.
	const float v = static_cast<float>(t.xyz1) * 16384.f / static_cast<float>(rhall) - 16384.f;
	const float f = static_cast<float>(t.xy2) * v * v / 268435456.f + static_cast<float>(t.xy1) * v / 16384.f + 256.f;
	return (static_cast<float>(d2) + 160.f) * f / 8192.f;
}

float z_divisor(const Bmm150::Trim &t, uint16_t rhall)
{
	return static_cast<float>(t.z2) + static_cast<float>(t.z1) * static_cast<float>(rhall) / 32768.f;
}

} // namespace

// Before C++17 this definition is needed, because load_trim and sample bind a reference to TRIM.
constexpr Bmm150::Trim Bmm150::TRIM;

Bmm150::Bmm150() : RegisterChip(REGISTERS, sizeof(REGISTERS) / sizeof(REGISTERS[0]))
{
	to_reset_values();
	set(POWER_CONTROL, 0);
}

void Bmm150::power_on(hrt_abstime now)
{
	(void)now;
	MaskGuard guard;
	clearFaults();
	set_absent(false);
	_identity = IDENTITY;
	_self_test_fails = false;
	_overflow = false;
	_self_testing = false;
	_sampling = false;
	_samples = 0;
	_soft_resets = 0;
	_self_tests = 0;
	_noise.reseed(world::seed() ^ 0x150ull);
	// Copies _identity into CHIP_ID, so it follows the assignment above. It also keeps the old
	// power bit, which is why that bit is cleared next.
	to_reset_values();
	set(POWER_CONTROL, 0);   // suspended
}

float Bmm150::compensate_xy(const Trim &t, int16_t raw, uint16_t rhall, int8_t d1, int8_t d2)
{
	return (xy_gain(t, rhall, d2) * static_cast<float>(raw) + static_cast<float>(d1) * 8.f) / 16.f;
}

float Bmm150::compensate_z(const Trim &t, int16_t raw, uint16_t rhall)
{
	const float num = static_cast<float>(raw - t.z4) * 131072.f
			  + static_cast<float>(t.z3) * (static_cast<float>(t.xyz1) - static_cast<float>(rhall));
	return num / 4.f / z_divisor(t, rhall) / 16.f;
}

bool Bmm150::suspended() const
{
	MaskGuard guard;
	return !powered();
}

uint32_t Bmm150::samples() const
{
	MaskGuard guard;
	return _samples;
}

uint32_t Bmm150::soft_resets() const
{
	MaskGuard guard;
	return _soft_resets;
}

uint32_t Bmm150::self_tests() const
{
	MaskGuard guard;
	return _self_tests;
}

void Bmm150::set_identity(uint8_t id)
{
	MaskGuard guard;
	_identity = id;

	if (powered()) {
		set(CHIP_ID, id);
	}
}

void Bmm150::wake()
{
	// The power bit is set first: to_reset_values carries it over and would otherwise leave the
	// chip suspended.
	MaskGuard guard;
	set(POWER_CONTROL, 0x01);
	to_reset_values();
}

void Bmm150::set_self_test_fails(bool fails)
{
	MaskGuard guard;
	_self_test_fails = fails;
}

void Bmm150::set_overflow(bool overflow)
{
	MaskGuard guard;
	_overflow = overflow;
}

uint32_t Bmm150::period_us() const
{
	// OP_MODE 0x28 has rate field 5, so the period is 50000 us. The mask keeps the index inside
	// the eight entries.
	return PERIOD_US[(get(OP_MODE) >> 3) & 0x07];
}

void Bmm150::to_reset_values()
{
	// Saved because reset() returns the registers to the table's values. The identity knob and the
	// trim bytes, which are 0 in the table, are put back for the same reason. Clearing both flags
	// drops a running self test and the sampling time base.
	const uint8_t power = get(POWER_CONTROL) & 0x01;
	reset();
	set(POWER_CONTROL, power);
	set(CHIP_ID, _identity);
	load_trim();
	_self_testing = false;
	_sampling = false;
}

void Bmm150::load_trim()
{
	const Trim &t = TRIM;
	const uint8_t bytes[21] = {
		static_cast<uint8_t>(t.x1), static_cast<uint8_t>(t.y1),                    // 0x5D, 0x5E
		0, 0, 0,                                                                     // 0x5F..0x61
		static_cast<uint8_t>(t.z4 & 0xFF), static_cast<uint8_t>((t.z4 >> 8) & 0xFF), // 0x62, 0x63
		static_cast<uint8_t>(t.x2), static_cast<uint8_t>(t.y2),                    // 0x64, 0x65
		0, 0,                                                                        // 0x66, 0x67
		static_cast<uint8_t>(t.z2 & 0xFF), static_cast<uint8_t>((t.z2 >> 8) & 0xFF), // 0x68, 0x69
		static_cast<uint8_t>(t.z1 & 0xFF), static_cast<uint8_t>(t.z1 >> 8),          // 0x6A, 0x6B
		static_cast<uint8_t>(t.xyz1 & 0xFF), static_cast<uint8_t>(t.xyz1 >> 8),      // 0x6C, 0x6D
		static_cast<uint8_t>(t.z3 & 0xFF), static_cast<uint8_t>((t.z3 >> 8) & 0xFF), // 0x6E, 0x6F
		static_cast<uint8_t>(t.xy2), t.xy1,                                          // 0x70, 0x71
	};

	for (int i = 0; i < 21; i++) {
		set(static_cast<uint8_t>(0x5D + i), bytes[i]);
	}
}

void Bmm150::catchUp(hrt_abstime now)
{
	// Done before the normal-mode check, since a self test also runs in sleep mode.
	if (_self_testing && now >= _self_test_at + SELF_TEST_US) {
		_self_testing = false;
		set(OP_MODE, static_cast<uint8_t>(get(OP_MODE) & ~0x01));
		const uint8_t pass = _self_test_fails ? 0 : 1;

		for (int i = 0; i < 3; i++) {
			const uint8_t a = static_cast<uint8_t>(DATAX_LSB + 2 * i);
			set(a, static_cast<uint8_t>((get(a) & ~0x01) | pass));
		}
	}

	if (!normal_mode()) {
		_sampling = false;
		return;
	}

	// This call just sets the time base; the first sample is due a full period later.
	if (!_sampling) {
		_sampling = true;
		_t0 = now;
		_taken = 0;
		return;
	}

	const uint64_t due = (now - _t0) / period_us();

	// Periods missed between calls give one sample, not a burst: at 50000 us with _taken = 1 and
	// 170 ms gone, due is 3, one sample is taken and _taken becomes 3.
	if (due > _taken) {
		_taken = due;
		sample();
	}
}

uint8_t Bmm150::busRead(uint8_t address)
{
	if (!powered() && address != POWER_CONTROL) {
		return 0;
	}

	const uint8_t v = RegisterMap::read(address);

	// v already holds the flag, so this read still reports new data. At RHALL = 6200 the first
	// read gives 0xE1 and the next 0xE0, until sample sets the flag again.
	if (address == RHALL_LSB) {
		set(RHALL_LSB, static_cast<uint8_t>(get(RHALL_LSB) & ~0x01));
	}

	return v;
}

void Bmm150::written(uint8_t address, uint8_t value)
{
	if (address == POWER_CONTROL) {
		// Either reset bit is enough. 0x83 resets and stays powered; 0x82 resets and suspends, and
		// counts as one soft reset.
		if ((value & 0x82) != 0) {
			to_reset_values();
			_soft_resets++;
		}

		set(POWER_CONTROL, static_cast<uint8_t>(value & 0x01));

		if ((value & 0x01) == 0) {
			to_reset_values();
		}

		return;
	}

	if (!powered()) {
		// Suspended: the write is lost.
		to_reset_values();
		return;
	}

	// Normal mode samples from the write that set it.
	if (address == OP_MODE && normal_mode() && !_sampling) {
		_sampling = true;
		_t0 = now();
		_taken = 0;
	}

	// A further OP_MODE write during the test neither restarts nor cancels it.
	if (address == OP_MODE && (value & 0x01) != 0 && !_self_testing) {
		_self_testing = true;
		_self_test_at = now();
		_self_tests++;
	}
}

void Bmm150::sample()
{
	const Vector3f b = world::magnetic_field();
	const float sigma = world::mag_noise();
	const float ut[3] = {(b.x + sigma * _noise.normal()) * 100.f, (b.y + sigma * _noise.normal()) * 100.f,
			     (b.z + sigma * _noise.normal()) * 100.f};
	const Trim &t = TRIM;

	// Solves compensate_xy for raw: 20 micro tesla gives (320 - 24) / 5.86, rounded to 51, which
	// compensates back to about 20.2.
	int16_t x = clamp((ut[0] * 16.f - static_cast<float>(t.x1) * 8.f) / xy_gain(t, RHALL, t.x2), -4095, 4095);
	const int16_t y = clamp((ut[1] * 16.f - static_cast<float>(t.y1) * 8.f) / xy_gain(t, RHALL, t.y2), -4095, 4095);
	const float zn = ut[2] * 16.f * 4.f * z_divisor(t, RHALL)
			 - static_cast<float>(t.z3) * (static_cast<float>(t.xyz1) - static_cast<float>(RHALL));
	const int16_t z = clamp(zn / 131072.f + static_cast<float>(t.z4), -16383, 16383);
	uint8_t status = 0;

	// Applied after the noise draws, so the knob does not shift the noise stream. The clamp stops
	// at -4095, which leaves -4096 to mean overflow.
	if (_overflow) {
		x = -4096;
		status = 0x40;
	}

	// X and Y are 13-bit values split 5 low and 8 high: 51 becomes 0x98 and 0x01, -4096 becomes
	// 0x00 and 0x80, before bit 0 is merged in. Z is split 7 and 8.
	const uint16_t xu = static_cast<uint16_t>(x);
	const uint16_t yu = static_cast<uint16_t>(y);
	const uint16_t zu = static_cast<uint16_t>(z);
	const uint8_t st = get(DATAX_LSB) & 0x01;   // self-test result bits stay
	set(DATAX_LSB, static_cast<uint8_t>(((xu & 0x1F) << 3) | st));
	set(DATAX_LSB + 1, static_cast<uint8_t>((xu >> 5) & 0xFF));
	set(DATAX_LSB + 2, static_cast<uint8_t>(((yu & 0x1F) << 3) | (get(DATAX_LSB + 2) & 0x01)));
	set(DATAX_LSB + 3, static_cast<uint8_t>((yu >> 5) & 0xFF));
	set(DATAX_LSB + 4, static_cast<uint8_t>(((zu & 0x7F) << 1) | (get(DATAX_LSB + 4) & 0x01)));
	set(DATAX_LSB + 5, static_cast<uint8_t>((zu >> 7) & 0xFF));
	set(RHALL_LSB, static_cast<uint8_t>(((RHALL & 0x3F) << 2) | 0x01));
	set(RHALL_LSB + 1, static_cast<uint8_t>(RHALL >> 6));
	set(STATUS, status);
	_samples++;
}

} // namespace sim
} // namespace emu

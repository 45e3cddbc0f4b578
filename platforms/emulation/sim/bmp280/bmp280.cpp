// Model of the BMP280. See emulation/sim/bmp280.h.

#include <emulation/sim/bmp280.h>

#include <emulation/mask_guard.h>

namespace emu
{
namespace sim
{
namespace
{

using Reg = RegisterMap::Register;

// Runs the compensation formulas backwards: a write of forced mode makes convert read the world,
// search for the raw values that compensate to its temperature and pressure, and store them in the
// data registers. The conversion is finished within that write, so there is no waiting time to
// model. _cal feeds both the calibration registers and the search, which keeps a driver's own
// compensation in step with the model.
const Reg REGISTERS[] = {
	{0x88, 0, 0}, {0x89, 0, 0}, {0x8A, 0, 0}, {0x8B, 0, 0}, {0x8C, 0, 0}, {0x8D, 0, 0},
	{0x8E, 0, 0}, {0x8F, 0, 0}, {0x90, 0, 0}, {0x91, 0, 0}, {0x92, 0, 0}, {0x93, 0, 0},
	{0x94, 0, 0}, {0x95, 0, 0}, {0x96, 0, 0}, {0x97, 0, 0}, {0x98, 0, 0}, {0x99, 0, 0},
	{0x9A, 0, 0}, {0x9B, 0, 0}, {0x9C, 0, 0}, {0x9D, 0, 0}, {0x9E, 0, 0}, {0x9F, 0, 0},
	{0xD0, 0x58, 0x00},   // ID
	{0xE0, 0x00, 0x00},   // RESET: reads 0, a write of 0xB6 resets
	{0xF3, 0x00, 0x00},   // STATUS
	{0xF4, 0x00, 0xFF},   // CTRL_MEAS: osrs_t 7..5, osrs_p 4..2, mode 1..0
	{0xF5, 0x00, 0xFD},   // CONFIG: t_sb 7..5, filter 4..2, spi3w 0
	{0xF7, 0x80, 0x00}, {0xF8, 0x00, 0x00}, {0xF9, 0x00, 0x00},   // pressure
	{0xFA, 0x80, 0x00}, {0xFB, 0x00, 0x00}, {0xFC, 0x00, 0x00},   // temperature
};

constexpr int32_t RAW_MAX = (1 << 20) - 1;

// The raw value in [0, RAW_MAX] whose compensation is nearest `target`,
// for a compensation that rises (or, with `falling`, falls) with the raw value.
template<typename F>
int32_t invert(F compensate, double target, bool falling)
{
	// Bisection over 2^20 values takes 20 halvings and ends at the first raw value whose
	// compensation reaches or passes the target. A target outside the range ends at 0 or RAW_MAX.
	int32_t lo = 0;
	int32_t hi = RAW_MAX;

	while (lo < hi) {
		const int32_t mid = lo + (hi - lo) / 2;
		const bool below = falling ? compensate(mid) > target : compensate(mid) < target;

		if (below) {
			lo = mid + 1;

		} else {
			hi = mid;
		}
	}

	return lo;
}

// The top 8 bits go first and the last 4 fill the upper half of the third byte: 0x12345 is stored
// as 0x12, 0x34, 0x50.
void put20(RegisterMap &m, uint8_t at, int32_t v)
{
	m.set(at, static_cast<uint8_t>((v >> 12) & 0xFF));
	m.set(static_cast<uint8_t>(at + 1), static_cast<uint8_t>((v >> 4) & 0xFF));
	m.set(static_cast<uint8_t>(at + 2), static_cast<uint8_t>((v & 0x0F) << 4));
}

} // namespace

constexpr Bmp280::Calibration Bmp280::EXAMPLE_CALIBRATION;

Bmp280::Bmp280() : RegisterChip(REGISTERS, sizeof(REGISTERS) / sizeof(REGISTERS[0]))
{
	load_calibration();
}

void Bmp280::power_on(hrt_abstime now)
{
	(void)now;
	MaskGuard guard;
	clearFaults();
	set_absent(false);
	// Puts zeros over the calibration registers, so load_calibration has to follow, once _cal and
	// _identity are set.
	reset();
	_cal = EXAMPLE_CALIBRATION;
	_identity = CHIP_ID;
	load_calibration();
	_noise.reseed(world::seed() ^ 0xb280ull);
	_conversions = 0;
	// Until the first conversion raw_pressure() and raw_temperature() give 0, while the data
	// registers hold 0x80, 0x00, 0x00.
	_raw_p = 0;
	_raw_t = 0;
}

double Bmp280::compensate_temperature(const Calibration &c, int32_t adc_t, double *t_fine)
{
	const double a = static_cast<double>(adc_t);
	const double var1 = (a / 16384.0 - c.t1 / 1024.0) * c.t2;
	const double d = a / 131072.0 - c.t1 / 8192.0;
	const double var2 = d * d * c.t3;
	*t_fine = var1 + var2;
	// t_fine is degrees times 5120. With the example calibration a raw value near 519625 gives
	// t_fine = 128000, or 25 degrees.
	return *t_fine / 5120.0;
}

double Bmp280::compensate_pressure(const Calibration &c, int32_t adc_p, double t_fine)
{
	// Zero at 25 degrees, where the temperature terms drop out. With the example calibration,
	// adc_p = 415000 then gives (633576 - 45680) * 6250 / 36477, about 100731, and the last
	// correction takes off about 64 to leave 100666 Pa.
	double var1 = t_fine / 2.0 - 64000.0;
	double var2 = var1 * var1 * c.p6 / 32768.0;
	var2 = var2 + var1 * c.p5 * 2.0;
	var2 = var2 / 4.0 + c.p4 * 65536.0;
	var1 = (c.p3 * var1 * var1 / 524288.0 + c.p2 * var1) / 524288.0;
	var1 = (1.0 + var1 / 32768.0) * c.p1;

	// Avoids a division by zero, which p1 = 0 would cause.
	if (var1 == 0.0) {
		return 0.0;
	}

	double p = 1048576.0 - static_cast<double>(adc_p);
	p = (p - var2 / 4096.0) * 6250.0 / var1;
	var1 = c.p9 * p * p / 2147483648.0;
	var2 = p * c.p8 / 32768.0;
	return p + (var1 + var2 + c.p7) / 16.0;
}

uint32_t Bmp280::conversions() const
{
	MaskGuard guard;
	return _conversions;
}

int32_t Bmp280::raw_pressure() const
{
	MaskGuard guard;
	return _raw_p;
}

int32_t Bmp280::raw_temperature() const
{
	MaskGuard guard;
	return _raw_t;
}

void Bmp280::set_identity(uint8_t id)
{
	MaskGuard guard;
	_identity = id;
	set(ID, id);
}

void Bmp280::set_calibration(const Calibration &c)
{
	MaskGuard guard;
	_cal = c;
	// Data registers keep the last result, made with the old values, until the next conversion.
	load_calibration();
}

// 0xF4 reads and 0x74 writes the same register, 0xF4.
RegisterChip::Command Bmp280::decodeSpi(uint8_t command) const
{
	// Bit 7 is the direction; every register lies at 0x80 and above.
	return Command{static_cast<uint8_t>(command | 0x80), (command & 0x80) != 0, true};
}

uint8_t Bmp280::busRead(uint8_t address)
{
	return RegisterMap::read(address);
}

void Bmp280::written(uint8_t address, uint8_t value)
{
	// Identity, calibration and the last data stay as they are.
	if (address == RESET && value == 0xB6) {
		set(CTRL_MEAS, 0);
		set(CONFIG, 0);
		return;
	}

	if (address == CTRL_MEAS) {
		const uint8_t mode = get(CTRL_MEAS) & 0x03;

		// Mode 0x03 is stored but starts no conversion.
		if (mode == 0x01 || mode == 0x02) {
			convert();
		}
	}
}

void Bmp280::load_calibration()
{
	const uint16_t words[12] = {
		_cal.t1, static_cast<uint16_t>(_cal.t2), static_cast<uint16_t>(_cal.t3), _cal.p1,
		static_cast<uint16_t>(_cal.p2), static_cast<uint16_t>(_cal.p3), static_cast<uint16_t>(_cal.p4),
		static_cast<uint16_t>(_cal.p5), static_cast<uint16_t>(_cal.p6), static_cast<uint16_t>(_cal.p7),
		static_cast<uint16_t>(_cal.p8), static_cast<uint16_t>(_cal.p9),
	};

	for (int i = 0; i < 12; i++) {
		set(static_cast<uint8_t>(CALIB + 2 * i), static_cast<uint8_t>(words[i] & 0xFF));
		set(static_cast<uint8_t>(CALIB + 2 * i + 1), static_cast<uint8_t>(words[i] >> 8));
	}

	set(ID, _identity);
}

void Bmp280::convert()
{
	const double temperature = static_cast<double>(world::temperature());
	const double pressure = static_cast<double>(world::pressure() + world::baro_noise() * _noise.normal());
	const Calibration &c = _cal;

	_raw_t = invert([&c](int32_t raw) { double f; return compensate_temperature(c, raw, &f); }, temperature, false);
	double t_fine = 0.0;
	// Taken from the rounded raw value, not from the world's temperature, because a driver
	// computes its t_fine from that same raw value. Pressure needs it, so temperature is solved
	// first.
	compensate_temperature(c, _raw_t, &t_fine);
	// Pressure falls as the raw value rises, hence the falling search.
	_raw_p = invert([&c, t_fine](int32_t raw) { return compensate_pressure(c, raw, t_fine); }, pressure, true);

	put20(*this, DATA, _raw_p);
	put20(*this, DATA + 3, _raw_t);
	set(CTRL_MEAS, static_cast<uint8_t>(get(CTRL_MEAS) & ~0x03));   // back to sleep
	_conversions++;
}

} // namespace sim
} // namespace emu

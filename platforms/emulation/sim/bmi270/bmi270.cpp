// Model of the BMI270. See emulation/sim/bmi270.h.

#include <emulation/sim/bmi270.h>

#include <emulation/clock.h>
#include <emulation/mask_guard.h>

#include <math.h>

namespace emu
{
namespace sim
{
namespace
{

using Reg = RegisterMap::Register;

// Reset values are the model's own where the driver sets every bit it
// relies on; GYR_RANGE keeps +-2000 deg/s, which the driver never writes.
const Reg REGISTERS[] = {
	{0x00, 0x24, 0x00},   // CHIP_ID
	{0x02, 0x00, 0x00},   // ERR_REG
	{0x21, 0x00, 0x00},   // INTERNAL_STATUS
	{0x22, 0x00, 0x00},   // TEMP_0
	{0x23, 0x00, 0x00},   // TEMP_1
	{0x24, 0x00, 0x00},   // FIFO_LENGTH_0
	{0x25, 0x00, 0x00},   // FIFO_LENGTH_1
	{0x26, 0x00, 0x00},   // FIFO_DATA
	{0x40, 0xA8, 0xFF},   // ACC_CONF
	{0x41, 0x02, 0x03},   // ACC_RANGE
	{0x42, 0xA9, 0xFF},   // GYR_CONF
	{0x43, 0x00, 0x0F},   // GYR_RANGE
	{0x46, 0x00, 0xFF},   // FIFO_WTM_0
	{0x47, 0x02, 0x1F},   // FIFO_WTM_1
	{0x48, 0x02, 0x03},   // FIFO_CONFIG_0
	{0x49, 0x10, 0xFF},   // FIFO_CONFIG_1
	{0x53, 0x00, 0x1E},   // INT1_IO_CTRL
	{0x58, 0x00, 0xFF},   // INT_MAP_DATA
	{0x59, 0x00, 0x01},   // INIT_CTRL
	{0x5E, 0x00, 0x00},   // INIT_DATA (a port)
	{0x7C, 0x03, 0x07},   // PWR_CONF
	{0x7D, 0x00, 0x0F},   // PWR_CTRL
	{0x7E, 0x00, 0x00},   // CMD (write only)
};

constexpr float RAD_TO_DEG = 57.295779513f;
// 32768 counts over 2000 deg/s. The scale is fixed: take_sample() does not look at GYR_RANGE.
constexpr float GYRO_COUNTS_PER_DPS = 16.384f;

int16_t to_int16(float v)
{
	// Limited to the ends of the range, since converting a float outside int16_t is undefined.
	const float r = roundf(v);
	return static_cast<int16_t>(r > 32767.f ? 32767.f : (r < -32767.f ? -32767.f : r));
}

void put_le16(uint8_t *p, int16_t v)
{
	const uint16_t u = static_cast<uint16_t>(v);
	p[0] = static_cast<uint8_t>(u & 0xFF);
	p[1] = static_cast<uint8_t>(u >> 8);
}

} // namespace

Bmi270::Bmi270() : _regs(this, REGISTERS, sizeof(REGISTERS) / sizeof(REGISTERS[0]))
{
	_regs.reset();
}

void Bmi270::power_on(hrt_abstime now)
{
	MaskGuard guard;
	_regs.clearFaults();
	// Set before soft_reset(), which copies it into the register map.
	_chip_id = 0x24;
	_init_never = false;
	_fifo_stopped = false;
	_temperature_invalid = false;
	soft_reset();
	// Cleared only after soft_reset(), which counts itself and a FIFO flush.
	_soft_resets = 0;
	_flushes = 0;
	_loads = 0;
	_dropped = 0;
	_now = now;
	// The same world seed gives the same noise again after each power-on.
	_noise.reseed(world::seed() ^ 0xB270ull);
}

void Bmi270::soft_reset()
{
	// Injected faults such as _init_never and _fifo_stopped are left as they are; power_on() is
	// what clears them.
	_soft_resets++;
	_regs.reset();
	_regs.set(CHIP_ID, _chip_id);
	_spi_mode = false;
	_load_bytes = 0;
	_init_started = false;
	_sampling = false;
	_samples = 0;
	flush_fifo();
}

// Transactions.

void Bmi270::begin(hrt_abstime now)
{
	_now = now;
	// Done before the length is latched, so that frames due by now are counted in it.
	catch_up(now);
	_i2c_transaction = !_spi_mode;
	_byte_index = 0;
	_reading = false;
	// Held for the whole transaction, so both length bytes agree even when FIFO bytes are read in
	// the same burst.
	_latched_length = static_cast<uint16_t>(_count - _unit_offset);
}

uint8_t Bmi270::exchange(uint8_t mosi)
{
	const size_t index = _byte_index++;

	// The first transaction after a reset gets only 0xFF, and its end switches to SPI.
	if (_i2c_transaction) {
		return 0xFF;
	}

	if (index == 0) {
		// The top bit means read and the other seven are the address: 0xA4 reads from 0x24.
		_reading = (mosi & 0x80) != 0;
		_address = static_cast<uint8_t>(mosi & 0x7F);
		return 0x00;
	}

	if (_reading && index == 1) {
		return 0x00;   // the throw-away byte of a read
	}

	const uint8_t address = _address;

	// The address moves on after each byte except at the two ports, where a burst stays. A read
	// from 0x24 gives both length bytes, then FIFO data for as long as it lasts.
	if (address != FIFO_DATA && address != INIT_DATA && _address < 0x7F) {
		_address++;
	}

	if (_reading) {
		return bus_read(address);
	}

	if (address == INIT_DATA) {
		// The image is only counted, not stored; INIT_CTRL later checks the count.
		_load_bytes++;

	} else {
		_regs.write(address, mosi);
	}

	return 0x00;
}

void Bmi270::end(hrt_abstime now)
{
	_now = now;

	// The chip-select edge selects SPI for good (until the next reset).
	if (_i2c_transaction) {
		_spi_mode = true;
	}

	// A unit read in part is given again in full.
	_count += _unit_offset;
	// After 5 bytes of a 13-byte frame, the head goes back by 5. Adding FIFO_SIZE first keeps the
	// unsigned value from going below zero.
	_head = (_head + FIFO_SIZE - _unit_offset) % FIFO_SIZE;
	_unit_offset = 0;
}

uint8_t Bmi270::bus_read(uint8_t address)
{
	switch (address) {
	case CHIP_ID:
		return _chip_id;

	case INTERNAL_STATUS:
		return init_done(_now) ? 0x01 : 0x00;

	case TEMP_0:
		return static_cast<uint8_t>(static_cast<uint16_t>(temperature_counts()) & 0xFF);

	case TEMP_1:
		return static_cast<uint8_t>(static_cast<uint16_t>(temperature_counts()) >> 8);

	case FIFO_LENGTH_0:
		return static_cast<uint8_t>(_latched_length & 0xFF);

	case FIFO_LENGTH_1:
		return static_cast<uint8_t>((_latched_length >> 8) & 0x3F);

	case FIFO_DATA:
		return pop_byte();

	default:
		return _regs.read(address);
	}
}

void Bmi270::written(uint8_t address, uint8_t value)
{
	switch (address) {
	case CMD:
		if (value == 0xB6) {
			soft_reset();

		} else if (value == 0xB0) {
			flush_fifo();
		}

		break;

	case INIT_CTRL:
		if (value == 0x00) {
			// Starts the count again, so a new image can be loaded without a reset.
			_load_bytes = 0;
			_init_started = false;

		} else if ((value & 0x01) != 0 && _load_bytes == CONFIG_IMAGE_SIZE
			   && (_regs.get(PWR_CONF) & 0x01) == 0 && !_init_started) {
			// Needs the exact image size and bit 0 of PWR_CONF clear. That bit is set after a
			// reset, so the driver must clear it first.
			_init_started = true;
			_init_done_at = _now + INIT_TIME_US;
			_loads++;
		}

		break;

	default:
		break;
	}
}

bool Bmi270::init_done(hrt_abstime now) const
{
	return _init_started && !_init_never && now >= _init_done_at;
}

bool Bmi270::sensors_on() const
{
	return (_regs.get(PWR_CTRL) & 0x06) != 0;
}

// Sampling and the FIFO.

void Bmi270::catch_up(hrt_abstime now)
{
	// No timer takes samples: those that fell due since the last call are made up here, before a
	// transaction or a change to the FIFO. Samples made up together all read the world as it is at
	// this call.
	MaskGuard guard;

	if (!_sampling) {
		if (!init_done(now) || !sensors_on()) {
			return;
		}

		_sampling = true;
		_t0 = now > _init_done_at ? now : _init_done_at;
		_samples = 0;
	}

	if (!sensors_on() || now < _t0) {
		// Finding the sensors off ends the run; when they are on again, a later call starts a new
		// _t0 and count.
		_sampling = sensors_on();
		return;
	}

	// Whole intervals only: two and a half intervals after _t0, two samples are due.
	const uint64_t due = (now - _t0) / SAMPLE_INTERVAL_US;

	// After a long silence only the last frames can still be in the FIFO.
	constexpr uint64_t KEEP = FIFO_SIZE / 7 + 2;

	// The 7 in KEEP is the shortest sample frame, a header and three 16-bit axes. Older samples
	// are skipped and counted as dropped, which also bounds the loop below.
	if (due > _samples + KEEP) {
		_dropped += static_cast<uint32_t>(due - KEEP - _samples);
		_samples = due - KEEP;
	}

	while (_samples < due) {
		take_sample();
	}
}

void Bmi270::take_sample()
{
	// Counted even if no frame is stored, as catch_up() compares this with the number due.
	_samples++;
	const uint8_t config = _regs.get(FIFO_CONFIG_1);
	const bool gyro = (config & 0x80) != 0;
	const bool accel = (config & 0x40) != 0;

	// The reset value 0x10 of FIFO_CONFIG_1 selects neither sensor, so nothing is stored until the
	// driver sets bit 0x80 or 0x40.
	if (_fifo_stopped || (config & 0x10) == 0 || (!gyro && !accel)) {
		return;
	}

	const Vector3f f = world::specific_force();
	const Vector3f w = world::angular_rate();
	const float a_sigma = world::accel_noise();
	const float g_sigma = world::gyro_noise();
	// Range code r means 2 << r g: the reset value 2 is 8 g, or 4096 counts per g.
	const float accel_counts_per_g = 32768.f / static_cast<float>(2 << (_regs.get(ACC_RANGE) & 0x03));

	// Board axes to chip axes: (x, -y, -z).
	const float g[3] = {w.x + g_sigma * _noise.normal(), -(w.y + g_sigma * _noise.normal()),
			    -(w.z + g_sigma * _noise.normal())
			   };
	// Noise is drawn for both sensors even if one is off, so the sequence for a seed does not
	// depend on which are enabled.
	const float a[3] = {f.x + a_sigma * _noise.normal(), -(f.y + a_sigma * _noise.normal()),
			    -(f.z + a_sigma * _noise.normal())
			   };

	uint8_t frame[13] {};
	size_t n = 1;
	// Both sensors give header 0x8C and 13 bytes, gyro first; one alone gives 7 bytes.
	frame[0] = static_cast<uint8_t>(0x80 | (gyro ? 0x08 : 0) | (accel ? 0x04 : 0));

	if (gyro) {
		for (int i = 0; i < 3; i++, n += 2) {
			put_le16(&frame[n], to_int16(g[i] * RAD_TO_DEG * GYRO_COUNTS_PER_DPS));
		}
	}

	if (accel) {
		for (int i = 0; i < 3; i++, n += 2) {
			put_le16(&frame[n], to_int16(a[i] / world::GRAVITY * accel_counts_per_g));
		}
	}

	push(frame, n);
}

bool Bmi270::push(const uint8_t *bytes, size_t n)
{
	// Bytes already read from an unfinished unit still take up room, because end() may give them
	// back. A unit that does not fit is refused whole, and ERR_FIFO stays set until a flush.
	if (n == 0 || _count + _unit_offset + n > FIFO_SIZE) {
		_dropped++;
		_regs.set(ERR_REG, static_cast<uint8_t>(_regs.get(ERR_REG) | ERR_FIFO));
		return false;
	}

	const size_t tail = (_head + _count) % FIFO_SIZE;

	for (size_t i = 0; i < n; i++) {
		_fifo[(tail + i) % FIFO_SIZE] = bytes[i];
	}

	// A second ring holds one length per unit. A unit has at least one byte, so this ring cannot
	// fill before the byte ring.
	_unit_len[(_unit_head + _units) % FIFO_SIZE] = static_cast<uint8_t>(n);
	_units++;
	_count += n;
	return true;
}

uint8_t Bmi270::pop_byte()
{
	// An empty FIFO answers with a header that announces no sensor data, and no counter moves.
	if (_count == 0) {
		return 0x80;
	}

	const uint8_t b = _fifo[_head];
	_head = (_head + 1) % FIFO_SIZE;
	_count--;
	_unit_offset++;

	// The unit has been read to its end, so end() no longer gives it back.
	if (_unit_offset == _unit_len[_unit_head]) {
		_unit_head = (_unit_head + 1) % FIFO_SIZE;
		_units--;
		_unit_offset = 0;
	}

	return b;
}

void Bmi270::flush_fifo()
{
	_flushes++;
	_head = 0;
	_count = 0;
	_unit_head = 0;
	_units = 0;
	_unit_offset = 0;
	_regs.set(ERR_REG, static_cast<uint8_t>(_regs.get(ERR_REG) & ~ERR_FIFO));
}

int16_t Bmi270::temperature_counts() const
{
	if (_temperature_invalid) {
		return INT16_MIN;
	}

	// 512 counts per degree with zero at 23: 25 degrees gives 1024.
	return to_int16((world::temperature() - 23.f) * 512.f);
}

// Inspection and knobs.

uint8_t Bmi270::reg(uint8_t address) const
{
	MaskGuard guard;
	return address == CHIP_ID ? _chip_id : _regs.get(address);
}

size_t Bmi270::fifo_bytes() const
{
	MaskGuard guard;
	return _count;
}

bool Bmi270::sampling() const
{
	MaskGuard guard;
	return _sampling;
}

uint32_t Bmi270::soft_resets() const
{
	MaskGuard guard;
	return _soft_resets;
}

uint32_t Bmi270::fifo_flushes() const
{
	MaskGuard guard;
	return _flushes;
}

uint32_t Bmi270::config_loads() const
{
	MaskGuard guard;
	return _loads;
}

uint32_t Bmi270::frames_dropped() const
{
	MaskGuard guard;
	return _dropped;
}

void Bmi270::set_identity(uint8_t chip_id)
{
	MaskGuard guard;
	// Kept outside the register map too, so it survives a soft reset; power_on() restores 0x24.
	_chip_id = chip_id;
	_regs.set(CHIP_ID, chip_id);
}

void Bmi270::set_stuck_register(uint8_t address, uint8_t value)
{
	MaskGuard guard;
	_regs.setStuck(address, value);
}

void Bmi270::set_flipped_register(uint8_t address, uint8_t mask)
{
	MaskGuard guard;
	_regs.setFlip(address, mask);
}

void Bmi270::clear_register_faults()
{
	MaskGuard guard;
	_regs.clearFaults();
}

void Bmi270::set_init_never_done(bool never)
{
	MaskGuard guard;
	_init_never = never;
}

void Bmi270::overflow_fifo()
{
	MaskGuard guard;
	catch_up(now_us());
	const uint8_t skip[2] = {0x40, 0x00};

	// Adds two-byte units until one is refused; that refusal sets ERR_FIFO and adds one to the
	// dropped count.
	while (push(skip, sizeof(skip))) {}
}

void Bmi270::set_fifo_stopped(bool stopped)
{
	MaskGuard guard;
	// Samples due before the change are still taken under the old setting.
	catch_up(now_us());
	_fifo_stopped = stopped;
}

void Bmi270::insert_fifo_bytes(const uint8_t *bytes, size_t n)
{
	MaskGuard guard;
	catch_up(now_us());
	// The bytes go in as one unit, unchecked for frame format; if they do not fit, none are
	// stored.
	push(bytes, n);
}

void Bmi270::set_temperature_invalid(bool invalid)
{
	MaskGuard guard;
	_temperature_invalid = invalid;
}

} // namespace sim
} // namespace emu

// Model of the ICM-42688-P. See emulation/sim/icm42688p.h.

#include <emulation/sim/icm42688p.h>

#include <emulation/chip/gpio.h>
#include <emulation/irq.h>
#include <emulation/mask_guard.h>

#include <math.h>

namespace emu
{
namespace sim
{
namespace
{

using Reg = RegisterMap::Register;

// Reset values are the model's own; the driver only relies on the bits it
// sets and clears. WHO_AM_I is filled in from the variant.
const Reg BANK0[] = {
	{0x11, 0x00, 0x11},   // DEVICE_CONFIG: bit 0 soft reset (self-clearing)
	{0x14, 0x00, 0x3F},   // INT_CONFIG: bit 2 latched, bit 1 push-pull, bit 0 active high
	{0x16, 0x00, 0xC0},   // FIFO_CONFIG: mode bits 7..6
	{0x2D, 0x00, 0x00},   // INT_STATUS (clears on read)
	{0x2E, 0x00, 0x00},   // FIFO_COUNTH
	{0x2F, 0x00, 0x00},   // FIFO_COUNTL
	{0x30, 0x00, 0x00},   // FIFO_DATA
	{0x4B, 0x00, 0x0A},   // SIGNAL_PATH_RESET: bit 1 FIFO flush (self-clearing)
	{0x4D, 0x91, 0xFF},   // INTF_CONFIG1
	{0x4E, 0x00, 0xFF},   // PWR_MGMT0: gyro mode 3..2, accel mode 1..0
	{0x4F, 0x06, 0xFF},   // GYRO_CONFIG0
	{0x50, 0x06, 0xFF},   // ACCEL_CONFIG0
	{0x51, 0x16, 0xFF},   // GYRO_CONFIG1
	{0x52, 0x11, 0xFF},   // GYRO_ACCEL_CONFIG0
	{0x53, 0x0D, 0xFF},   // ACCEL_CONFIG1
	{0x54, 0x23, 0xFF},   // TMST_CONFIG
	{0x5F, 0x00, 0xFF},   // FIFO_CONFIG1: bit 0 accel, bit 1 gyro, bit 4 20-bit
	{0x60, 0x00, 0xFF},   // FIFO_CONFIG2: watermark bits 7..0
	{0x61, 0x00, 0xFF},   // FIFO_CONFIG3: watermark bits 11..8 in bits 3..0
	{0x63, 0x00, 0xFF},   // INT_CONFIG0
	{0x64, 0x10, 0xFF},   // INT_CONFIG1
	{0x65, 0x10, 0xFF},   // INT_SOURCE0: bit 2 FIFO threshold to INT1
	{0x75, 0x47, 0x00},   // WHO_AM_I
};

// The address, reset value and third number follow the pattern of BANK0. The bank's number is
// given where the constructor passes this table on.
const Reg BANK1[] = {
	{0x0B, 0xA3, 0xFF},   // GYRO_CONFIG_STATIC2
	{0x0C, 0x33, 0xFF},   // GYRO_CONFIG_STATIC3
	{0x0D, 0x55, 0xFF},   // GYRO_CONFIG_STATIC4
	{0x0E, 0x7F, 0xFF},   // GYRO_CONFIG_STATIC5
	{0x7B, 0x00, 0xFF},   // INTF_CONFIG5
};

const Reg BANK2[] = {
	{0x03, 0x65, 0xFF},   // ACCEL_CONFIG_STATIC2
	{0x04, 0x55, 0xFF},   // ACCEL_CONFIG_STATIC3
	{0x05, 0x7F, 0xFF},   // ACCEL_CONFIG_STATIC4
};

// Banks 3 and 4 hold nothing the model gives behaviour to.
const Reg *const EMPTY = nullptr;

constexpr uint8_t HEADER = 0x78;   // accel + gyro + 20-bit + time-stamp delta
constexpr int32_t MAX_20BIT = 524287;
constexpr float RAD_TO_DEG = 57.295779513f;

// Time-stamp counts of 256/15 us (17.066668 us) elapsed since sampling began,
// in integers so that the deltas average exactly 125 us per packet.
uint64_t ts_counts(uint64_t sample)
{
	// Multiplies before dividing so that the fraction is not lost. At 125 us per sample the counts
	// run 0, 7, 14, 21, 29, giving steps of 7 or 8, and 256 samples come to exactly 1875.
	return sample * Icm42688p::SAMPLE_INTERVAL_US * 15u / 256u;
}

// Rounds and then saturates at plus or minus 524287, so an overload reads as full scale and does
// not wrap to the other sign.
int32_t to_20bit(float value)
{
	const float r = roundf(value);

	if (r > static_cast<float>(MAX_20BIT)) {
		return MAX_20BIT;
	}

	if (r < -static_cast<float>(MAX_20BIT)) {
		return -MAX_20BIT;
	}

	return static_cast<int32_t>(r);
}

void put_be16(uint8_t *p, int32_t v)
{
	p[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
	p[1] = static_cast<uint8_t>(v & 0xFF);
}

} // namespace

Icm42688p::Icm42688p(uint32_t drdy_pin, Variant variant) :
	_drdy_pin(drdy_pin),
	_variant(variant),
	_pending_variant(variant),
	_bank0(this, 0, BANK0, sizeof(BANK0) / sizeof(BANK0[0])),
	_bank1(this, 1, BANK1, sizeof(BANK1) / sizeof(BANK1[0])),
	_bank2(this, 2, BANK2, sizeof(BANK2) / sizeof(BANK2[0])),
	_bank3(this, 3, EMPTY, 0),
	_bank4(this, 4, EMPTY, 0),
	_banks{&_bank0, &_bank1, &_bank2, &_bank3, &_bank4},
	_who_am_i(variant == Variant::ICM42686P ? 0x44 : 0x47)
{
	// Needs _who_am_i to be set already, since it copies that value into the register.
	registers_to_reset();
}

Icm42688p::~Icm42688p()
{
	// The event holds a pointer to this object and must not fire after it is gone.
	MaskGuard guard;
	clock_cancel(&_event);
}

// Starts from a clean chip: counters, injected faults and an identity set by hand are all dropped,
// and the variant chosen with set_variant() takes effect here.
void Icm42688p::power_on(hrt_abstime now)
{
	MaskGuard guard;
	clock_cancel(&_event);
	_variant = _pending_variant;
	_who_am_i = _variant == Variant::ICM42686P ? 0x44 : 0x47;

	for (Bank *b : _banks) {
		b->clearFaults();
	}

	registers_to_reset();
	_int_status = 0;
	_sampling = false;
	_samples = 0;
	_last_ts_count = 0;
	_fifo_head = 0;
	_fifo_count = 0;
	_overflowed = false;
	_reset_until = 0;
	_reset_delay_us = 0;
	_reset_never = false;
	_reset_forever = false;
	_fifo_stopped = false;
	_drdy_suppressed = false;
	_late_interrupt = false;
	_corrupt_header_k = -1;
	_spike_temperature_k = -1;
	_soft_resets = 0;
	_flushes = 0;
	_dropped = 0;
	_edges = 0;
	_now = now;
	_noise.reseed(world::seed() ^ 0x42688ull);
	_int1_active = false;
	// Comes after the registers are reset because the idle level depends on INT_CONFIG. Its reset
	// value 0 means active low, so the line idles high.
	drive_int1(false);
}

void Icm42688p::power_off()
{
	MaskGuard guard;
	clock_cancel(&_event);
	_sampling = false;
	_int1_active = false;

	// Pin 0 stands for no interrupt line. An unpowered chip lets go of the pin instead of driving
	// its idle level.
	if (_drdy_pin != 0) {
		gpio_release(_drdy_pin);
	}
}

void Icm42688p::set_variant(Variant variant)
{
	MaskGuard guard;
	_pending_variant = variant;
}

void Icm42688p::registers_to_reset()
{
	for (Bank *b : _banks) {
		b->reset();
	}

	// The table holds one fixed identity; this replaces it with the current one, so a value from
	// set_identity() survives a soft reset.
	_bank0.set(WHO_AM_I, _who_am_i);
	_bank_sel = 0;
}

// Transactions.

void Icm42688p::begin(hrt_abstime now)
{
	_now = now;
	// Samples are produced lazily, so those due by now must be in the FIFO before its count is
	// read.
	catch_up(now);
	_first_byte = true;
	_reading = false;
	_read_fifo = false;
	// Status and count are frozen for the transaction. Both count bytes then belong to the same
	// number, even when FIFO data is read in the same burst.
	_latched_status = _int_status;
	_latched_count = reported_count();
}

// The first byte carries the address, with bit 7 set for a read. Each later byte is one register
// access.
uint8_t Icm42688p::exchange(uint8_t mosi)
{
	if (_first_byte) {
		_first_byte = false;
		_reading = (mosi & 0x80) != 0;
		_address = static_cast<uint8_t>(mosi & 0x7F);
		return 0x00;
	}

	if (in_reset(_now)) {
		// A chip busy resetting answers nothing; a new soft reset
		// starts the reset over.
		if (!_reading && _address == DEVICE_CONFIG && _bank_sel == 0 && (mosi & 0x01) != 0) {
			soft_reset(_now);
		}

		return 0x00;
	}

	const uint8_t address = _address;

	// Addresses advance within the transaction, except at FIFO_DATA.
	if (!(_bank_sel == 0 && address == FIFO_DATA) && _address < 0x7F) {
		_address++;
	}

	if (_reading) {
		return bus_read(address);
	}

	bus_write(address, mosi);
	return 0x00;
}

void Icm42688p::end(hrt_abstime now)
{
	_now = now;

	// A transaction that read FIFO data releases a latched INT1; a FIFO
	// still at the threshold raises it again at once.
	if (_read_fifo && _int1_active && int1_latched()) {
		_int1_active = false;
		drive_int1(false);
		check_threshold(_fifo_count);
	}

	_read_fifo = false;
	// The transaction may have changed the watermark, the FIFO mode, the routing or the fill
	// level, all of which decide when the next interrupt is due.
	rearm();
}

bool Icm42688p::in_reset(hrt_abstime now) const
{
	return _reset_forever || now < _reset_until;
}

uint8_t Icm42688p::bus_read(uint8_t address)
{
	// The bank selector answers at the same address in every bank, so it is handled before the
	// bank is looked at.
	if (address == REG_BANK_SEL) {
		return _bank_sel;
	}

	// The selector has three bits and can name a bank that does not exist; such reads give 0 and
	// such writes are ignored.
	if (_bank_sel >= BANKS) {
		return 0x00;
	}

	if (_bank_sel == 0) {
		switch (address) {
		case INT_STATUS:
			// Clears the live flags but returns the value latched in begin().
			_int_status = 0;
			return _latched_status;

		case FIFO_COUNTH:
			return static_cast<uint8_t>(_latched_count >> 8);

		case FIFO_COUNTL:
			return static_cast<uint8_t>(_latched_count & 0xFF);

		case FIFO_DATA:
			return pop_byte();

		default:
			break;
		}
	}

	return _banks[_bank_sel]->read(address);
}

void Icm42688p::bus_write(uint8_t address, uint8_t value)
{
	if (address == REG_BANK_SEL) {
		_bank_sel = static_cast<uint8_t>(value & 0x07);
		return;
	}

	if (_bank_sel < BANKS) {
		_banks[_bank_sel]->write(address, value);
	}
}

// Applies the side effects of a register write. Bank 0 is the one whose registers trigger
// behaviour here; the others just hold their values.
void Icm42688p::written(int bank, uint8_t address, uint8_t value)
{
	if (bank != 0) {
		return;
	}

	switch (address) {
	case DEVICE_CONFIG:
		if ((value & 0x01) != 0) {
			soft_reset(_now);
		}

		break;

	case SIGNAL_PATH_RESET:
		if ((value & 0x02) != 0) {
			flush_fifo();
		}

		_bank0.set(SIGNAL_PATH_RESET, 0x00);
		break;

	case PWR_MGMT0:
		update_sampling(_now);
		break;

	case FIFO_CONFIG:
		// Bypass mode empties the FIFO.
		if ((_bank0.get(FIFO_CONFIG) & 0xC0) == 0) {
			flush_fifo();
		}

		break;

	case INT_CONFIG:
	case INT_SOURCE0:
		// The polarity bit may have changed, so the line is driven again at its present logical
		// state. Passing the current count as the count before lets a latched line rise at once,
		// while pulsed mode sees no crossing.
		drive_int1(_int1_active);
		check_threshold(_fifo_count);
		break;

	default:
		break;
	}
}

// Resets registers and FIFO but keeps injected faults and counters, and leaves RESET_DONE_INT as
// the one status flag. With a delay of 0 the chip answers again at once, because in_reset() needs
// now to be before _reset_until.
void Icm42688p::soft_reset(hrt_abstime now)
{
	_soft_resets++;
	registers_to_reset();
	_sampling = false;
	_samples = 0;
	_fifo_head = 0;
	_fifo_count = 0;
	_overflowed = false;
	_int_status = RESET_DONE_INT;
	_int1_active = false;
	drive_int1(false);
	_reset_until = now + _reset_delay_us;
	_reset_forever = _reset_never;
}

// Sampling and the FIFO.

void Icm42688p::update_sampling(hrt_abstime now)
{
	const uint8_t pwr = _bank0.get(PWR_MGMT0);
	// Both sensors have to be on: 0x0F starts sampling, 0x03 with the accelerometer alone does
	// not.
	const bool on = (pwr & 0x0C) != 0 && (pwr & 0x03) != 0;

	// Writing the same mode again while sampling must not move _t0, which fixes the time of every
	// later sample.
	if (on && !_sampling) {
		_sampling = true;
		_t0 = now;
		_samples = 0;
		_last_ts_count = 0;

	} else if (!on) {
		_sampling = false;
	}
}

bool Icm42688p::fifo_accepting() const
{
	// Requires a FIFO mode other than bypass and both the accel and gyro bits, since the model
	// produces just the combined packet.
	return (_bank0.get(FIFO_CONFIG) & 0xC0) != 0 && (_bank0.get(FIFO_CONFIG1) & 0x03) == 0x03 && !_fifo_stopped;
}

// Brings the FIFO up to `now` by taking the samples that have fallen due since the last call.
// Sample n is due at _t0 plus n intervals, so the result does not depend on how often this is
// called.
void Icm42688p::catch_up(hrt_abstime now)
{
	MaskGuard guard;

	if (!_sampling || now < _t0) {
		return;
	}

	const uint64_t due = (now - _t0) / SAMPLE_INTERVAL_US;

	// After a long silence only the last packets can still be in the FIFO.
	constexpr uint64_t KEEP = FIFO_SIZE / PACKET_SIZE + 2;

	if (due > _samples + KEEP) {
		const uint64_t skipped = due - KEEP - _samples;

		if (fifo_accepting()) {
			_dropped += static_cast<uint32_t>(skipped);
		}

		_samples = due - KEEP;
		// Moves the time-stamp base along with the skipped samples, so the next packet still shows
		// a delta of one interval.
		_last_ts_count = ts_counts(_samples);
	}

	while (_samples < due) {
		// Checked after each single sample, so a crossing of the watermark in the middle of a long
		// catch-up is not missed.
		const size_t before = _fifo_count;
		take_sample();
		check_threshold(before);
	}
}

void Icm42688p::take_sample()
{
	_samples++;
	_int_status |= DATA_RDY_INT;

	if (!fifo_accepting()) {
		// Sampling goes on while the FIFO takes nothing. Without this the first stored packet
		// would carry the whole gap as its delta.
		_last_ts_count = ts_counts(_samples);
		return;
	}

	uint8_t p[PACKET_SIZE];
	make_packet(p);

	for (size_t i = 0; i < PACKET_SIZE; i++) {
		// Kept for insert_extra_packet(), which repeats it.
		_last_packet[i] = p[i];
	}

	push_packet(p);
}

// One packet of the world as it is now, with the time-stamp delta since the
// previous sample.
void Icm42688p::make_packet(uint8_t *p)
{
	const Vector3f f = world::specific_force();
	const Vector3f w = world::angular_rate();
	const float a_sigma = world::accel_noise();
	const float g_sigma = world::gyro_noise();

	// Board axes to chip axes: (x, -y, -z).
	const float accel[3] = {
		f.x + a_sigma * _noise.normal(),
		-(f.y + a_sigma * _noise.normal()),
		-(f.z + a_sigma * _noise.normal()),
	};
	const float gyro[3] = {
		w.x + g_sigma * _noise.normal(),
		-(w.y + g_sigma * _noise.normal()),
		-(w.z + g_sigma * _noise.normal()),
	};

	const bool wide = _variant == Variant::ICM42686P;
	// The ICM42686P has half the counts per unit, so 1 g reads 16384 there and 32768 on the other
	// variant.
	const float accel_lsb_per_g = wide ? 16384.f : 32768.f;
	const float gyro_lsb_per_dps = wide ? 131.f : 262.f;

	for (size_t i = 0; i < PACKET_SIZE; i++) {
		p[i] = 0;
	}

	p[0] = HEADER;

	for (int i = 0; i < 3; i++) {
		const int32_t a = to_20bit(accel[i] / world::GRAVITY * accel_lsb_per_g);
		const int32_t g = to_20bit(gyro[i] * RAD_TO_DEG * gyro_lsb_per_dps);
		// The upper 16 of the 20 bits go here and the low 4 into bytes 17 to 19, accel in the high
		// nibble and gyro in the low one. An accel value of 0x12345 becomes 0x12, 0x34 and a
		// nibble of 5.
		put_be16(&p[1 + 2 * i], a >> 4);
		put_be16(&p[7 + 2 * i], g >> 4);
		p[17 + i] = static_cast<uint8_t>(((a & 0x0F) << 4) | (g & 0x0F));
	}

	// Counts relative to 25 degrees C, limited to 16 bits: 35 degrees gives 1325.
	float t = roundf((world::temperature() - 25.f) * 132.48f);
	t = t > 32767.f ? 32767.f : (t < -32767.f ? -32767.f : t);
	put_be16(&p[13], static_cast<int32_t>(t));

	const uint64_t ts = ts_counts(_samples);
	put_be16(&p[15], static_cast<int32_t>((ts - _last_ts_count) & 0xFFFF));
	_last_ts_count = ts;
}

// Appends one packet to the ring. A full FIFO counts a dropped packet in either mode; the mode bit
// decides whether the new or the oldest one is lost.
void Icm42688p::push_packet(const uint8_t *packet)
{
	if (_fifo_count + PACKET_SIZE > FIFO_SIZE) {
		_dropped++;
		_int_status |= FIFO_FULL_INT;

		if ((_bank0.get(FIFO_CONFIG) & 0x80) != 0) {
			// Stop-on-full: the new packet is lost.
			_overflowed = true;
			return;
		}

		// Stream: the oldest packet makes room.
		_fifo_head = (_fifo_head + PACKET_SIZE) % FIFO_SIZE;
		_fifo_count -= PACKET_SIZE;
	}

	for (size_t i = 0; i < PACKET_SIZE; i++) {
		_fifo[(_fifo_head + _fifo_count + i) % FIFO_SIZE] = packet[i];
	}

	_fifo_count += PACKET_SIZE;
}

// Takes one byte from the FIFO. The first call in a transaction also applies the pending one-shot
// faults to the stored bytes, before any of them has left.
uint8_t Icm42688p::pop_byte()
{
	if (!_read_fifo) {
		_read_fifo = true;

		// One-shot packet faults, placed relative to this read's first byte.
		auto at = [this](int32_t k, size_t offset) -> uint8_t * {
			const size_t pos = static_cast<size_t>(k) * PACKET_SIZE + offset;
			// A packet that is not in the FIFO gives null. The fault is then used up without
			// effect.
			return pos < _fifo_count ? &_fifo[(_fifo_head + pos) % FIFO_SIZE] : nullptr;
		};

		if (_corrupt_header_k >= 0) {
			if (uint8_t *h = at(_corrupt_header_k, 0)) {
				*h = static_cast<uint8_t>(*h | 0x80);
			}

			_corrupt_header_k = -1;
		}

		if (_spike_temperature_k >= 0) {
			uint8_t *hi = at(_spike_temperature_k, 13);
			uint8_t *lo = at(_spike_temperature_k, 14);

			if (hi != nullptr && lo != nullptr) {
				// Adds 2000 counts, about 15 degrees C, and saturates so that the result does not
				// wrap to a negative temperature.
				const int32_t t = static_cast<int16_t>((*hi << 8) | *lo) + 2000;
				const int32_t s = t > 32767 ? 32767 : t;
				*hi = static_cast<uint8_t>((s >> 8) & 0xFF);
				*lo = static_cast<uint8_t>(s & 0xFF);
			}

			_spike_temperature_k = -1;
		}
	}

	if (_fifo_count == 0) {
		// Reading past the end returns 0xFF and leaves the state as it is.
		return 0xFF;
	}

	const uint8_t b = _fifo[_fifo_head];
	_fifo_head = (_fifo_head + 1) % FIFO_SIZE;
	_fifo_count--;
	_overflowed = false;
	return b;
}

// Counts each flush, including those caused by selecting bypass mode. The emptied FIFO is below
// any watermark, so a latched line is released without checking again.
void Icm42688p::flush_fifo()
{
	_flushes++;
	_fifo_head = 0;
	_fifo_count = 0;
	_overflowed = false;

	if (_int1_active && int1_latched()) {
		_int1_active = false;
		drive_int1(false);
	}
}

size_t Icm42688p::reported_count() const
{
	// After an overflow the full size is reported until a byte is read or the FIFO is flushed,
	// even though the stored packets may not fill it.
	return _overflowed ? FIFO_SIZE : _fifo_count;
}

// INT1.

uint16_t Icm42688p::watermark() const
{
	// In bytes, not packets: 0x01 in FIFO_CONFIG3 and 0x40 in FIFO_CONFIG2 give 320.
	return static_cast<uint16_t>(((_bank0.get(FIFO_CONFIG3) & 0x0F) << 8) | _bank0.get(FIFO_CONFIG2));
}

uint16_t Icm42688p::edge_threshold() const
{
	// Delays the line by one packet; the FIFO_THS status flag still follows the plain watermark.
	return static_cast<uint16_t>(watermark() + (_late_interrupt ? PACKET_SIZE : 0));
}

bool Icm42688p::int1_routed() const
{
	return (_bank0.get(INT_SOURCE0) & 0x04) != 0;
}

bool Icm42688p::int1_latched() const
{
	return (_bank0.get(INT_CONFIG) & 0x04) != 0;
}

bool Icm42688p::int1_active_level() const
{
	return (_bank0.get(INT_CONFIG) & 0x01) != 0;
}

void Icm42688p::drive_int1(bool active)
{
	if (_drdy_pin != 0) {
		gpio_drive(_drdy_pin, active ? int1_active_level() : !int1_active_level());
	}
}

// Called after the count may have reached the threshold; `count_before` is
// the count before the change (FIFO_THS and pulsed mode follow crossings
// only, a latched line any time the count is at the threshold).
void Icm42688p::check_threshold(size_t count_before)
{
	const size_t level = watermark();
	const size_t threshold = edge_threshold();

	// A watermark of 0 turns the threshold off, for the flag as well as the line.
	if (level == 0) {
		return;
	}

	if (count_before < level && _fifo_count >= level) {
		_int_status |= FIFO_THS_INT;
	}

	if (_fifo_count < threshold || !int1_routed() || _drdy_suppressed || _int1_active) {
		return;
	}

	if (int1_latched()) {
		_int1_active = true;
		_edges++;
		drive_int1(true);

	} else if (count_before < threshold) {
		_edges++;
		// A pulse has no duration in emulated time, and _int1_active stays false, so the next
		// crossing can pulse again.
		drive_int1(true);
		drive_int1(false);
	}
}

// Replaces the timer with one for the sample that should raise INT1 next. No timer runs when no
// edge can come: sampling or routing is off, the line is already active, or the threshold is above
// what whole packets can fill.
void Icm42688p::rearm()
{
	clock_cancel(&_event);
	const uint16_t threshold = edge_threshold();

	if (!_sampling || !fifo_accepting() || watermark() == 0 || !int1_routed() || _drdy_suppressed
	    || _int1_active || threshold > FIFO_SIZE - FIFO_SIZE % PACKET_SIZE) {
		return;
	}

	uint64_t packets = 1;

	if (_fifo_count < threshold) {
		// Rounds up to whole packets. With 20-byte packets, a threshold of 320 and 290 bytes
		// stored, (30 + 19) / 20 gives 2.
		packets = (threshold - _fifo_count + PACKET_SIZE - 1) / PACKET_SIZE;
	}

	clock_schedule(&_event, _t0 + (_samples + packets) * SAMPLE_INTERVAL_US, &Icm42688p::on_event, this);
}

void Icm42688p::on_event(void *arg)
{
	Icm42688p *self = static_cast<Icm42688p *>(arg);
	const hrt_abstime now = now_us();
	self->_now = now;
	self->catch_up(now);
	self->rearm();
}

// Inspection and knobs.

uint8_t Icm42688p::reg(int bank, uint8_t address) const
{
	MaskGuard guard;

	// The selector is shared by the banks, so the `bank` argument does not matter for it.
	if (address == REG_BANK_SEL) {
		return _bank_sel;
	}

	return (bank >= 0 && bank < BANKS) ? _banks[bank]->get(address) : 0;
}

uint8_t Icm42688p::selected_bank() const
{
	MaskGuard guard;
	return _bank_sel;
}

size_t Icm42688p::fifo_bytes() const
{
	MaskGuard guard;
	// Does not catch up first, so samples that have fallen due since the last transaction or event
	// are not included.
	return _fifo_count;
}

bool Icm42688p::sampling() const
{
	MaskGuard guard;
	return _sampling;
}

uint32_t Icm42688p::soft_resets() const
{
	MaskGuard guard;
	return _soft_resets;
}

uint32_t Icm42688p::fifo_flushes() const
{
	MaskGuard guard;
	return _flushes;
}

uint32_t Icm42688p::packets_dropped() const
{
	MaskGuard guard;
	return _dropped;
}

uint32_t Icm42688p::int1_edges() const
{
	MaskGuard guard;
	return _edges;
}

void Icm42688p::set_identity(uint8_t who_am_i)
{
	MaskGuard guard;
	_who_am_i = who_am_i;
	_bank0.set(WHO_AM_I, who_am_i);
}

// Applies from the next soft reset. Passing never = false also ends an endless reset in progress,
// but does not shorten one that is already timed.
void Icm42688p::set_reset_delay(uint32_t delay_us, bool never)
{
	MaskGuard guard;
	_reset_delay_us = delay_us;
	_reset_never = never;

	if (!never) {
		_reset_forever = false;
	}
}

void Icm42688p::set_stuck_register(int bank, uint8_t address, uint8_t value)
{
	MaskGuard guard;

	if (bank >= 0 && bank < BANKS) {
		_banks[bank]->setStuck(address, value);
	}
}

void Icm42688p::set_flipped_register(int bank, uint8_t address, uint8_t mask)
{
	MaskGuard guard;

	if (bank >= 0 && bank < BANKS) {
		_banks[bank]->setFlip(address, mask);
	}
}

void Icm42688p::clear_register_faults()
{
	MaskGuard guard;

	for (Bank *b : _banks) {
		b->clearFaults();
	}
}

// Fills the free space with packets that have a valid header and zero data, then marks the FIFO as
// overflowed, as if one more packet had been lost.
void Icm42688p::overflow_fifo()
{
	MaskGuard guard;
	catch_up(now_us());
	uint8_t filler[PACKET_SIZE] {};
	filler[0] = HEADER;

	while (_fifo_count + PACKET_SIZE <= FIFO_SIZE) {
		push_packet(filler);
	}

	_dropped++;
	_overflowed = true;
	_int_status |= FIFO_FULL_INT;
}

void Icm42688p::insert_extra_packet()
{
	MaskGuard guard;
	catch_up(now_us());

	if (!fifo_accepting() || _samples == 0) {
		return;
	}

	const size_t before = _fifo_count;
	// Repeats the last packet byte for byte, time-stamp delta included, without advancing
	// _samples, so the timing of real samples is unchanged.
	push_packet(_last_packet);
	check_threshold(before);
	rearm();
}

void Icm42688p::set_fifo_stopped(bool stopped)
{
	MaskGuard guard;
	// Samples due before the change are taken under the old setting. The knobs below catch up
	// first for the same reason.
	catch_up(now_us());
	_fifo_stopped = stopped;
	rearm();
}

void Icm42688p::set_drdy_suppressed(bool suppressed)
{
	MaskGuard guard;
	catch_up(now_us());
	_drdy_suppressed = suppressed;
	// When suppression ends with the FIFO already at the threshold, a latched line rises here; in
	// pulsed mode the next crossing is needed.
	check_threshold(_fifo_count);
	rearm();
}

void Icm42688p::set_late_interrupt(bool late)
{
	MaskGuard guard;
	catch_up(now_us());
	_late_interrupt = late;
	rearm();
}

void Icm42688p::corrupt_next_read_header(unsigned k)
{
	MaskGuard guard;
	// Counted in packets from the start of the next FIFO read, so 0 is the first packet.
	_corrupt_header_k = static_cast<int32_t>(k);
}

void Icm42688p::spike_next_read_temperature(unsigned k)
{
	MaskGuard guard;
	_spike_temperature_k = static_cast<int32_t>(k);
}

} // namespace sim
} // namespace emu

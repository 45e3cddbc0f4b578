#pragma once

// Register-level model of the ICM-42688-P six-axis inertial sensor (and the
// ICM-42686-P, its variant with twice the ranges) as its SPI driver sees it.
//
// Protocol: byte 0 of a transaction is the read bit (0x80) and a register
// address; reads answer from byte 1 on with the address advancing, writes
// store byte 1 on likewise. REG_BANK_SEL (0x76) is in every bank and selects
// banks 0..4; every other address belongs to the selected bank.
//
// Sampling: PWR_MGMT0 with gyroscope and accelerometer on starts both at
// 8 kHz, one sample every 125 us from that write. With the FIFO in stream or
// stop-on-full mode and accelerometer and gyroscope enabled in FIFO_CONFIG1,
// each sample becomes one 20-byte packet (header 0x78: accel, gyro, 20-bit
// data, time-stamp delta):
//   [0] header  [1..6] accel x, y, z  [7..12] gyro x, y, z  (bits 19..4 of
//   the 20-bit values, big-endian, which are also the 16-bit values)
//   [13..14] temperature  [15..16] time-stamp delta  [17..19] extension
//   nibbles per axis (accel bits 7..4, gyro bits 3..0).
// Values come from the world in board axes, mounted as chip = (x, -y, -z).
// The model has no thread: it catches up with the emulated clock at every
// transaction and arms a clock event for the next watermark crossing.
//
// FIFO burst: a read from INT_STATUS returns INT_STATUS, FIFO_COUNTH and
// FIFO_COUNTL as they were at the start of the transaction, then FIFO_DATA
// with the address held there, each byte taken from the FIFO (0xFF once it
// is empty). INT_STATUS clears when read.
//
// INT1 on the data-ready pin: with INT_SOURCE0 routing the FIFO threshold to
// it, the line goes active when the FIFO count reaches the watermark
// (FIFO_CONFIG2/3, bytes). Latched mode holds it until a transaction has
// read FIFO data; a FIFO still at the watermark then gives the next edge at
// once. Pulsed mode gives one pulse per crossing. INT_CONFIG sets the
// polarity.
//
// Every SpiDevice call arrives holding the interrupt-mask lock; the model's
// own calls (power, knobs, inspection) take it.

#include <emulation/clock.h>
#include <emulation/sim/device.h>
#include <emulation/sim/register_map.h>
#include <emulation/sim/world.h>

#include <stddef.h>
#include <stdint.h>

namespace emu
{
namespace sim
{

class Icm42688p : public SpiDevice
{
public:
	enum class Variant : uint8_t {
		ICM42688P,   // WHO_AM_I 0x47, 16 g and 2000 deg/s
		ICM42686P,   // WHO_AM_I 0x44, 32 g and 4000 deg/s: half the counts
	};

	static constexpr int BANKS = 5;
	static constexpr size_t FIFO_SIZE = 2048;
	static constexpr size_t PACKET_SIZE = 20;
	static constexpr uint32_t SAMPLE_INTERVAL_US = 125;

	// Register addresses the model gives behaviour to (bank 0 unless said).
	static constexpr uint8_t DEVICE_CONFIG = 0x11;
	static constexpr uint8_t INT_CONFIG = 0x14;
	static constexpr uint8_t FIFO_CONFIG = 0x16;
	static constexpr uint8_t INT_STATUS = 0x2D;
	static constexpr uint8_t FIFO_COUNTH = 0x2E;
	static constexpr uint8_t FIFO_COUNTL = 0x2F;
	static constexpr uint8_t FIFO_DATA = 0x30;
	static constexpr uint8_t SIGNAL_PATH_RESET = 0x4B;
	static constexpr uint8_t PWR_MGMT0 = 0x4E;
	static constexpr uint8_t FIFO_CONFIG1 = 0x5F;
	static constexpr uint8_t FIFO_CONFIG2 = 0x60;
	static constexpr uint8_t FIFO_CONFIG3 = 0x61;
	static constexpr uint8_t INT_SOURCE0 = 0x65;
	static constexpr uint8_t WHO_AM_I = 0x75;
	static constexpr uint8_t REG_BANK_SEL = 0x76;

	// INT_STATUS bits.
	static constexpr uint8_t RESET_DONE_INT = 0x10;
	static constexpr uint8_t DATA_RDY_INT = 0x08;
	static constexpr uint8_t FIFO_THS_INT = 0x04;
	static constexpr uint8_t FIFO_FULL_INT = 0x02;

	// `drdy_pin`: the pin code INT1 drives (0: not wired).
	explicit Icm42688p(uint32_t drdy_pin, Variant variant = Variant::ICM42688P);
	~Icm42688p() override;

	Icm42688p(const Icm42688p &) = delete;
	Icm42688p &operator=(const Icm42688p &) = delete;

	// Power-on at `now`: every register of every bank to its reset value,
	// bank 0, sampling stopped, FIFO empty, INT1 idle, noise reseeded from
	// the world. Knobs are cleared (register faults too) and the counters
	// start again.
	void power_on(hrt_abstime now);

	// Power removed: sampling stops, no clock event stays armed and the
	// data-ready pin is no longer driven.
	void power_off();

	// Takes effect at the next power_on(); sets the identity to the
	// variant's own.
	void set_variant(Variant variant);
	Variant variant() const { return _variant; }

	// SpiDevice.
	void begin(hrt_abstime now) override;
	uint8_t exchange(uint8_t mosi) override;
	void end(hrt_abstime now) override;
	uint32_t maxClockHz() const override { return 24000000; }

	// Inspection, model side (no faults, no side effects).
	uint8_t reg(int bank, uint8_t address) const;
	uint8_t selected_bank() const;
	size_t fifo_bytes() const;          // as of the last catch-up
	bool sampling() const;
	uint32_t soft_resets() const;       // soft resets begun since power-on
	uint32_t fifo_flushes() const;      // since power-on
	uint32_t packets_dropped() const;   // full FIFO, since power-on
	uint32_t int1_edges() const;        // active-going edges since power-on

	// Catches up with the clock up to `now` (as a transaction would, but
	// without one).
	void catch_up(hrt_abstime now);

	// Fault knobs.

	// WHO_AM_I reads this value (the variant's identity until changed).
	void set_identity(uint8_t who_am_i);

	// After a soft reset the chip answers only 0x00 for this long (a new
	// soft reset meanwhile starts it over); with `never` it stays so until
	// power-on.
	void set_reset_delay(uint32_t delay_us, bool never = false);

	// A register that does not hold its value: it reads `value` whatever
	// was written (stuck), or reads with the bits of `mask` flipped.
	void set_stuck_register(int bank, uint8_t address, uint8_t value);
	void set_flipped_register(int bank, uint8_t address, uint8_t mask);
	void clear_register_faults();

	// Fills the FIFO now, as if nobody had read it for long: the next
	// packet is dropped, FIFO_FULL is set and the count reads 2048 until
	// the FIFO is flushed or read.
	void overflow_fifo();

	// One sample more enters the FIFO now (the last one again), as from a
	// chip clock running fast: a reader by count then finds one packet
	// beyond its batch.
	void insert_extra_packet();

	// While set, samples are taken but never enter the FIFO.
	void set_fifo_stopped(bool stopped);

	// While set, INT1 never goes active (a data-ready line that is stuck
	// at its idle level).
	void set_drdy_suppressed(bool suppressed);

	// While set, INT1 goes active one packet after the watermark.
	void set_late_interrupt(bool late);

	// In the next transaction that reads FIFO data, packet `k` (0-based,
	// counted from the first byte read) gets header bit 0x80 / a
	// temperature 2000 counts off its neighbours. One-shot each.
	void corrupt_next_read_header(unsigned k);
	void spike_next_read_temperature(unsigned k);

private:
	class Bank : public RegisterMap
	{
	public:
		Bank(Icm42688p *owner, int index, const Register *table, size_t count) :
			RegisterMap(table, count), _owner(owner), _index(index) {}
	protected:
		void written(uint8_t address, uint8_t value) override { _owner->written(_index, address, value); }
	private:
		Icm42688p *_owner;
		int _index;
	};

	void written(int bank, uint8_t address, uint8_t value);
	uint8_t bus_read(uint8_t address);
	void bus_write(uint8_t address, uint8_t value);
	void soft_reset(hrt_abstime now);
	void registers_to_reset();
	bool in_reset(hrt_abstime now) const;

	void update_sampling(hrt_abstime now);
	bool fifo_accepting() const;
	void take_sample();
	void make_packet(uint8_t *p);
	void push_packet(const uint8_t *packet);
	uint8_t pop_byte();
	void flush_fifo();
	size_t reported_count() const;

	uint16_t watermark() const;
	uint16_t edge_threshold() const;
	bool int1_routed() const;
	bool int1_latched() const;
	bool int1_active_level() const;
	void drive_int1(bool active);
	void check_threshold(size_t count_before);
	void rearm();
	static void on_event(void *arg);

	const uint32_t _drdy_pin;
	Variant _variant;
	Variant _pending_variant;
	Bank _bank0;
	Bank _bank1;
	Bank _bank2;
	Bank _bank3;
	Bank _bank4;
	Bank *_banks[BANKS];
	uint8_t _bank_sel{0};
	uint8_t _who_am_i;
	uint8_t _int_status{0};

	// Transaction state.
	hrt_abstime _now{0};
	bool _first_byte{true};
	bool _reading{false};
	uint8_t _address{0};
	uint8_t _latched_status{0};
	size_t _latched_count{0};
	bool _read_fifo{false};

	// Sampling.
	bool _sampling{false};
	hrt_abstime _t0{0};
	uint64_t _samples{0};        // samples taken since _t0
	uint64_t _last_ts_count{0};  // time-stamp counts at the last sample
	uint8_t _last_packet[PACKET_SIZE] {};
	NoiseSource _noise;

	// FIFO: a byte ring.
	uint8_t _fifo[FIFO_SIZE] {};
	size_t _fifo_head{0};
	size_t _fifo_count{0};
	bool _overflowed{false};

	// Reset.
	hrt_abstime _reset_until{0};
	uint32_t _reset_delay_us{0};
	bool _reset_never{false};
	bool _reset_forever{false};

	// INT1.
	bool _int1_active{false};
	ClockEvent _event{};

	// Knobs.
	bool _fifo_stopped{false};
	bool _drdy_suppressed{false};
	bool _late_interrupt{false};
	int32_t _corrupt_header_k{-1};
	int32_t _spike_temperature_k{-1};

	// Counters.
	uint32_t _soft_resets{0};
	uint32_t _flushes{0};
	uint32_t _dropped{0};
	uint32_t _edges{0};
};

} // namespace sim
} // namespace emu

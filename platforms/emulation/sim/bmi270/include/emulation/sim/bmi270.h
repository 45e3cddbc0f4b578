#pragma once

// Register-level model of the BMI270 six-axis inertial sensor as its SPI
// driver sees it.
//
// Protocol: byte 0 of a transaction is the read bit (0x80) and a register
// address. A read answers one throw-away byte, then data from byte 2 on with
// the address advancing, except at FIFO_DATA; a write stores byte 1 on
// likewise, except at INIT_DATA, the configuration port.
//
// Interface: after power-on or a soft reset the chip is in its I2C mode; the
// first transaction answers 0xFF throughout and its chip-select edge switches
// the chip to SPI.
//
// Start-up: CMD 0xB6 is a soft reset (registers to their defaults, no
// configuration, sampling stopped, FIFO empty); INIT_CTRL = 0x00, then the
// 328-byte configuration image in one burst to INIT_DATA, then INIT_CTRL =
// 0x01 with power saving off (PWR_CONF bit 0 clear) sets INTERNAL_STATUS bit
// 0x01 20 ms later. Only the length of the image is checked.
//
// Sampling: with the configuration loaded and PWR_CTRL enabling gyroscope
// and accelerometer, one sample every 625 us (1600 Hz). In header mode
// (FIFO_CONFIG_1 bit 0x10) each sample enters the FIFO as one frame: 0x8C
// with gyroscope then accelerometer x, y, z (int16 little-endian, 13 bytes),
// or 0x88 / 0x84 with one sensor (7 bytes), as FIFO_CONFIG_1 enables them.
// Gyroscope 16.384 counts per deg/s (+-2000 deg/s); accelerometer 32768 /
// (2 << ACC_RANGE) counts per g. Values come from the world in board axes,
// mounted as chip = (x, -y, -z).
//
// FIFO: 2048 bytes; FIFO_LENGTH_0/1 give the byte count (14 bits). When full
// (FIFO_CONFIG_0 bit 0, stop-on-full) new frames are lost and ERR_REG bit
// 0x40 is set until the FIFO is flushed (CMD 0xB0). Reads past the data
// give 0x80; a frame cut off at the end of a transaction stays whole in the
// FIFO for the next one. Temperature: TEMP at 0x22/0x23, int16 little-endian
// = (T - 23) * 512, 0x8000 when invalid.
//
// The model has no data-ready line (the board wires none) and no thread: it
// catches up with the emulated clock at every transaction. Every SpiDevice
// call arrives holding the interrupt-mask lock; the model's own calls take it.

#include <emulation/sim/device.h>
#include <emulation/sim/register_map.h>
#include <emulation/sim/world.h>

#include <stddef.h>
#include <stdint.h>

namespace emu
{
namespace sim
{

class Bmi270 : public SpiDevice
{
public:
	static constexpr size_t FIFO_SIZE = 2048;
	static constexpr size_t CONFIG_IMAGE_SIZE = 328;
	static constexpr uint32_t SAMPLE_INTERVAL_US = 625;
	static constexpr uint32_t INIT_TIME_US = 20000;

	static constexpr uint8_t CHIP_ID = 0x00;
	static constexpr uint8_t ERR_REG = 0x02;
	static constexpr uint8_t INTERNAL_STATUS = 0x21;
	static constexpr uint8_t TEMP_0 = 0x22;
	static constexpr uint8_t TEMP_1 = 0x23;
	static constexpr uint8_t FIFO_LENGTH_0 = 0x24;
	static constexpr uint8_t FIFO_LENGTH_1 = 0x25;
	static constexpr uint8_t FIFO_DATA = 0x26;
	static constexpr uint8_t ACC_CONF = 0x40;
	static constexpr uint8_t ACC_RANGE = 0x41;
	static constexpr uint8_t GYR_CONF = 0x42;
	static constexpr uint8_t GYR_RANGE = 0x43;
	static constexpr uint8_t FIFO_WTM_0 = 0x46;
	static constexpr uint8_t FIFO_WTM_1 = 0x47;
	static constexpr uint8_t FIFO_CONFIG_0 = 0x48;
	static constexpr uint8_t FIFO_CONFIG_1 = 0x49;
	static constexpr uint8_t INT1_IO_CTRL = 0x53;
	static constexpr uint8_t INT_MAP_DATA = 0x58;
	static constexpr uint8_t INIT_CTRL = 0x59;
	static constexpr uint8_t INIT_DATA = 0x5E;
	static constexpr uint8_t PWR_CONF = 0x7C;
	static constexpr uint8_t PWR_CTRL = 0x7D;
	static constexpr uint8_t CMD = 0x7E;

	static constexpr uint8_t ERR_FIFO = 0x40;

	Bmi270();
	~Bmi270() override = default;

	Bmi270(const Bmi270 &) = delete;
	Bmi270 &operator=(const Bmi270 &) = delete;

	// Power-on at `now`: registers to their defaults, I2C mode, nothing
	// loaded, FIFO empty, knobs and counters cleared, noise reseeded.
	void power_on(hrt_abstime now);

	// SpiDevice.
	void begin(hrt_abstime now) override;
	uint8_t exchange(uint8_t mosi) override;
	void end(hrt_abstime now) override;
	uint32_t maxClockHz() const override { return 10000000; }

	// Inspection, model side.
	uint8_t reg(uint8_t address) const;
	size_t fifo_bytes() const;
	bool sampling() const;
	uint32_t soft_resets() const;
	uint32_t fifo_flushes() const;
	uint32_t config_loads() const;       // images of the right size taken
	uint32_t frames_dropped() const;     // FIFO full

	// Fault knobs.
	void set_identity(uint8_t chip_id);
	void set_stuck_register(uint8_t address, uint8_t value);
	void set_flipped_register(uint8_t address, uint8_t mask);
	void clear_register_faults();

	// The configuration load never reports done.
	void set_init_never_done(bool never);

	// Fills the FIFO now; frames are lost and ERR_REG reports it.
	void overflow_fifo();

	// While set, samples are taken but never enter the FIFO.
	void set_fifo_stopped(bool stopped);

	// Puts these bytes into the FIFO now as one unit (a frame of any kind,
	// or a lone byte), after the samples due so far.
	void insert_fifo_bytes(const uint8_t *bytes, size_t n);

	// The temperature reads invalid (0x8000) while set.
	void set_temperature_invalid(bool invalid);

	void catch_up(hrt_abstime now);

private:
	class Registers : public RegisterMap
	{
	public:
		Registers(Bmi270 *owner, const Register *table, size_t count) : RegisterMap(table, count), _owner(owner) {}
	protected:
		void written(uint8_t address, uint8_t value) override { _owner->written(address, value); }
	private:
		Bmi270 *_owner;
	};

	void written(uint8_t address, uint8_t value);
	uint8_t bus_read(uint8_t address);
	void soft_reset();
	void flush_fifo();
	bool init_done(hrt_abstime now) const;
	bool sensors_on() const;
	void take_sample();
	bool push(const uint8_t *bytes, size_t n);
	uint8_t pop_byte();
	int16_t temperature_counts() const;

	Registers _regs;
	uint8_t _chip_id{0x24};

	// Transaction state.
	hrt_abstime _now{0};
	bool _spi_mode{false};
	bool _i2c_transaction{false};
	size_t _byte_index{0};
	bool _reading{false};
	uint8_t _address{0};
	uint16_t _latched_length{0};

	// Configuration load.
	size_t _load_bytes{0};
	bool _init_started{false};
	hrt_abstime _init_done_at{0};
	bool _init_never{false};

	// Sampling.
	bool _sampling{false};
	hrt_abstime _t0{0};
	uint64_t _samples{0};
	NoiseSource _noise;

	// FIFO: a byte ring, and the length of each unit in it so that a unit
	// read in part stays whole.
	uint8_t _fifo[FIFO_SIZE] {};
	uint8_t _unit_len[FIFO_SIZE] {};
	size_t _head{0};
	size_t _count{0};
	size_t _unit_head{0};
	size_t _units{0};
	size_t _unit_offset{0};

	bool _fifo_stopped{false};
	bool _temperature_invalid{false};

	uint32_t _soft_resets{0};
	uint32_t _flushes{0};
	uint32_t _loads{0};
	uint32_t _dropped{0};
};

} // namespace sim
} // namespace emu

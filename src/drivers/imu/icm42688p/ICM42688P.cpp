/*
 * Runs an inertial sensor over SPI as a state machine in RunImpl: soft reset, wait, configuration,
 * FIFO flush, then repeated FIFO reads. A read is started by the data-ready interrupt, with a
 * delayed run as backup, or by a fixed interval when no interrupt can be attached. FIFORead
 * fetches a burst, drops malformed packets and hands the rest to the temperature, gyro and accel
 * steps, which publish through _tav_gyro and _tav_accel. The register tables are adjusted in the
 * constructor, written by Configure and rechecked while reading. Register accesses share the
 * cached bank in _last_register_bank, so a bank is selected before the address is sent.
 */
#include "ICM42688P.hpp"

#include <drivers/device/register_bits.hpp>
#include <mathlib/math/Limits.hpp>
#include <tav_arch/chip.h>
#include <tav_arch/gpio_event.h>
#include <tav_platform_common/log.h>

#include <math.h>

namespace
{

constexpr hrt_abstime RESET_TIMEOUT_US = 1000000;       // reset and configuration must be done within 1 s
constexpr hrt_abstime CONFIG_CHECK_INTERVAL_US = 100000;
// The limit is on failures in excess of good runs, as each good run takes one off the count; the
// 11th net failure resets the chip.
constexpr int FAILURES_BEFORE_RESET = 10;

int16_t combine(uint8_t msb, uint8_t lsb)
{
	// The cast makes the joined 16 bits signed: 0xFF and 0xFE give 65534, which becomes -2.
	return static_cast<int16_t>((msb << 8) | lsb);
}

// The 20-bit value of bits 19..12, 11..4 and 3..0, sign-extended.
int32_t reassemble_20bit(const uint32_t a, const uint32_t b, const uint32_t c)
{
	// For example 0xFF, 0xFF and 0x0C give 0xFFFFC; bit 19 is set, so the upper twelve bits are
	// filled and the result is 0xFFFFFFFC, which is -4.
	const uint32_t x = ((a & 0xFFu) << 12) | ((b & 0xFFu) << 4) | (c & 0x0Fu);

	if ((x & 0x00080000u) != 0) {
		return static_cast<int32_t>(x | 0xFFF00000u);
	}

	return static_cast<int32_t>(x);
}

// An extension byte holds the lowest four bits of both sensors: the
// accelerometer's in bits 7..4, the gyroscope's in bits 3..0.
uint32_t accel_nibble(const uint8_t ext)
{
	// For the extension byte 0xA5 this gives 10, and gyro_nibble gives 5.
	return static_cast<uint32_t>(ext >> 4);
}

uint32_t gyro_nibble(const uint8_t ext)
{
	return static_cast<uint32_t>(ext & 0x0F);
}

// Both limits lie one inside the int16_t range, so -32768 and 32767 already count as not fitting
// and send the batch to its 16-bit values.
bool fits_16bit(int32_t v)
{
	return v >= -32767 && v <= 32766;
}

} // namespace

// The SPI base is constructed before the members, so get_device_id() can be used to initialise the
// two publishers. The constructor only prepares settings and register tables; nothing is written
// to the chip until RunImpl reaches its states.
ICM42688P::ICM42688P(const I2CSPIDriverConfig &config) :
	SPI(config),
	I2CSPIDriver(config),
	_drdy_gpio(config.drdy_gpio),
	_tav_accel(get_device_id(), config.rotation),
	_tav_gyro(get_device_id(), config.rotation)
{
	if (_drdy_gpio != 0) {
		_drdy_missed_perf = perf_alloc(PC_COUNT, "icm42688p: DRDY missed");
	}

	// Must be set before anything that depends on the chip type: the device types below, the
	// expected identity in probe and the scales chosen for each batch.
	isICM686 = config.custom2 != 0;

	// The board's slot is that of the ICM-42688-P; the other chip reports its own type.
	if (isICM686) {
		set_device_type(DEVTYPE_ICM42686P);
		_tav_accel.set_device_type(DEVTYPE_ICM42686P);
		_tav_gyro.set_device_type(DEVTYPE_ICM42686P);
	}

	// A nonzero custom1 is the external clock's frequency in Hz. SampleInterval divides by it, so
	// the clock input is enabled only together with a usable frequency.
	if (config.custom1 != 0) {
		_enable_clock_input = true;
		_input_clock_freq = static_cast<float>(config.custom1);
		ConfigureCLKIN();
	}

	ConfigureSampleRate(_tav_gyro.get_max_rate_hz());
}

ICM42688P::~ICM42688P()
{
	perf_free(_bad_register_perf);
	perf_free(_bad_transfer_perf);
	perf_free(_fifo_empty_perf);
	perf_free(_fifo_overflow_perf);
	perf_free(_fifo_reset_perf);
	perf_free(_drdy_missed_perf);
}

int ICM42688P::init()
{
	const int ret = SPI::init();

	if (ret != 0) {
		DEVICE_DEBUG("%s SPI::init failed (%i)\n", get_name(), ret);
		return ret;
	}

	// Reset only queues the work, so a return of 0 means that the bus came up and the state
	// machine was started, not that the chip is configured.
	return Reset() ? 0 : -1;
}

// Restarts the state machine from any state. The interrupt is detached before the schedule is
// cleared, so that a late data-ready event cannot queue another run in between; the soft reset
// itself is sent by the run scheduled here.
bool ICM42688P::Reset()
{
	_state = STATE::RESET;
	DataReadyInterruptDisable();
	ScheduleClear();
	ScheduleNow();
	return true;
}

void ICM42688P::exit_and_cleanup()
{
	// Detached first, because the interrupt handler holds a pointer to this object and would
	// otherwise schedule work on it during cleanup.
	DataReadyInterruptDisable();
	I2CSPIDriverBase::exit_and_cleanup();
}

void ICM42688P::print_status()
{
	I2CSPIDriverBase::print_status();

	TAV_INFO("FIFO empty interval: %d us (%.1f Hz)", static_cast<int>(_fifo_empty_interval_us),
		 static_cast<double>(1e6f / static_cast<float>(_fifo_empty_interval_us)));
	TAV_INFO("Clock input: %s", _enable_clock_input ? "enabled" : "disabled");

	perf_print_counter(_bad_register_perf);
	perf_print_counter(_bad_transfer_perf);
	perf_print_counter(_fifo_empty_perf);
	perf_print_counter(_fifo_overflow_perf);
	perf_print_counter(_fifo_reset_perf);
	perf_print_counter(_drdy_missed_perf);
}

// Makes up to three attempts to read the identity that isICM686 calls for, and returns -EIO if
// none matches.
int ICM42688P::probe()
{
	const uint8_t expected = isICM686 ? WHOAMI_ICM42686P : WHOAMI;

	for (int i = 0; i < 3; i++) {
		const uint8_t whoami = RegisterRead(Register::BANK_0::WHO_AM_I);

		if (whoami == expected) {
			return 0;
		}

		DEVICE_DEBUG("%s unexpected WHO_AM_I 0x%02x\n", get_name(), whoami);

		// A chip left in another bank answers that bank's register at the
		// WHO_AM_I address: go back to bank 0 and ask again.
		const uint8_t reg_bank_sel = RegisterRead(Register::BANK_0::REG_BANK_SEL);
		const int bank = reg_bank_sel & 0x07;

		if (bank != 0) {
			DEVICE_DEBUG("%s incorrect register bank for WHO_AM_I REG_BANK_SEL:0x%02x, bank:%d\n", get_name(),
				     reg_bank_sel, bank);
			// The force is needed: the WHO_AM_I read has already set the cached bank to 0, so an
			// ordinary selection would see no change and send nothing.
			SelectRegisterBank(REG_BANK_SEL_BIT::BANK_SEL_0, true);
		}
	}

	return -EIO;
}

void ICM42688P::RunImpl()
{
	const hrt_abstime now = hrt_absolute_time();

	switch (_state) {
	case STATE::RESET:
		// This write selects bank 0 first, so the cached bank is 0 when the chip restarts.
		RegisterWrite(Register::BANK_0::DEVICE_CONFIG, DEVICE_CONFIG_SOFT_RESET);
		_reset_timestamp = now;
		_failure_count = 0;
		_state = STATE::WAIT_FOR_RESET;
		ScheduleDelayed(1000);   // the chip needs 1 ms after a soft reset
		break;

	case STATE::WAIT_FOR_RESET:
		// The conditions are evaluated in order, so INT_STATUS is not read until the identity and
		// DEVICE_CONFIG are right.
		if ((RegisterRead(Register::BANK_0::WHO_AM_I) == (isICM686 ? WHOAMI_ICM42686P : WHOAMI))
		    && (RegisterRead(Register::BANK_0::DEVICE_CONFIG) == 0x00)
		    && (RegisterRead(Register::BANK_0::INT_STATUS) & INT_STATUS_RESET_DONE_INT)) {

			// Sensors on; they need 30 ms before they are configured.
			RegisterWrite(Register::BANK_0::PWR_MGMT0, PWR_MGMT0_GYRO_ACCEL_LN);
			_state = STATE::CONFIGURE;
			ScheduleDelayed(30000);

		} else if (now - _reset_timestamp > RESET_TIMEOUT_US) {
			_state = STATE::RESET;
			ScheduleDelayed(100000);

		} else {
			ScheduleDelayed(10000);
		}

		break;

	case STATE::CONFIGURE:
		if (Configure()) {
			_state = STATE::FIFO_RESET;
			ScheduleDelayed(1000);

		} else {
			// The time counts from the soft reset, not from the first attempt. Until it runs out,
			// Configure is repeated every 100 ms; after that the next run starts over with a
			// reset.
			if (now - _reset_timestamp > RESET_TIMEOUT_US) {
				_state = STATE::RESET;
			}

			ScheduleDelayed(100000);
		}

		break;

	case STATE::FIFO_RESET:
		// The state changes before the interrupt is attached, since the first interrupt may
		// schedule a run at once and that run must read the FIFO.
		_state = STATE::FIFO_READ;
		FIFOReset();

		if (DataReadyInterruptConfigure()) {
			_data_ready_interrupt_enabled = true;
			// A run now and then in case the interrupt does not come.
			ScheduleDelayed(100000);

		} else {
			_data_ready_interrupt_enabled = false;
			// Without an interrupt the interval repeats by itself, so the FIFO_READ state does not
			// reschedule in this mode.
			ScheduleOnInterval(_fifo_empty_interval_us, _fifo_empty_interval_us);
		}

		break;

	case STATE::FIFO_READ: {
			hrt_abstime timestamp_sample = now;
			uint8_t samples = 0;

			if (_data_ready_interrupt_enabled) {
				hrt_abstime drdy_timestamp_sample;
				{
					InterruptMask mask;
					// Fetching and clearing in one step makes each interrupt count for one run
					// only. A backup run that finds 0 here computes a very large age and takes the
					// missed-interrupt path.
					drdy_timestamp_sample = _drdy_timestamp_sample.fetch_and(0);
				}

				if (now - drdy_timestamp_sample < _fifo_empty_interval_us) {
					timestamp_sample = drdy_timestamp_sample;
					// A recent interrupt stands for a full batch, so the separate transfer for the
					// FIFO count is saved. FIFORead still checks the count that comes with the
					// burst.
					samples = static_cast<uint8_t>(_fifo_gyro_samples);
					// The next run is due with the next interrupt; this
					// one only stands in for a missing interrupt.
					ScheduleDelayed(_fifo_empty_interval_us * 2);

				} else {
					perf_count(_drdy_missed_perf);
					// While interrupts are missing the FIFO is read by
					// count once per interval, so that one read takes
					// what arrived since the last.
					ScheduleDelayed(_fifo_empty_interval_us);
				}
			}

			bool failure = false;

			if (samples == 0) {
				// Reached when polling and when an interrupt was missed: the number of packets
				// must then come from the chip.
				const uint16_t fifo_count = FIFOReadCount();

				if (fifo_count >= FIFO::SIZE) {
					FIFOReset();
					perf_count(_fifo_overflow_perf);
					failure = true;

				} else if (fifo_count == 0) {
					perf_count(_fifo_empty_perf);
					failure = true;

				} else {
					// The division drops an incomplete packet at the end; if that leaves no packet
					// at all, the run counts as a failure.
					int32_t count = fifo_count / static_cast<int32_t>(sizeof(FIFO::DATA));

					// One packet beyond a batch stays for the next read.
					if (count == _fifo_gyro_samples + 1) {
						// The packet left behind is the newest one, so the time of the last packet
						// read lies one sample interval earlier. With a batch of 8 and 9 packets
						// waiting, 8 are read and the time moves back by one FIFO_SAMPLE_DT.
						timestamp_sample -= static_cast<hrt_abstime>(FIFO_SAMPLE_DT);
						count--;
					}

					if (count > FIFO_MAX_SAMPLES) {
						// More than one transfer takes.
						FIFOReset();
						perf_count(_fifo_overflow_perf);
						failure = true;

					} else if (count == 0) {
						failure = true;

					} else {
						samples = static_cast<uint8_t>(count);
					}
				}
			}

			if (samples > 0 && !failure) {
				failure = !FIFORead(timestamp_sample, samples);
			}

			if (!failure) {
				// Good runs work off earlier failures one by one, so scattered errors do not add
				// up to a reset: a stream that alternates between good and bad stays at 0 or 1.
				if (_failure_count > 0) {
					_failure_count--;
				}

				// A good run ends here unless a check is due. A failed run skips this test and
				// checks registers immediately.
				if (now - _last_config_check_timestamp < CONFIG_CHECK_INTERVAL_US) {
					break;
				}

			} else {
				_failure_count++;

				if (_failure_count > FAILURES_BEFORE_RESET) {
					// Leaves without the register check, as the chip is about to be reset anyway.
					Reset();
					break;
				}
			}

			// One register of each bank per check, after a failure at once.
			if (RegisterCheck(_register_bank0_cfg[_checked_register_bank0])
			    && RegisterCheck(_register_bank1_cfg[_checked_register_bank1])
			    && RegisterCheck(_register_bank2_cfg[_checked_register_bank2])) {

				_last_config_check_timestamp = now;
				// Each table wraps at its own length, so a full round takes as many passing checks
				// as the longest table has entries.
				_checked_register_bank0 = (_checked_register_bank0 + 1) % size_register_bank0_cfg;
				_checked_register_bank1 = (_checked_register_bank1 + 1) % size_register_bank1_cfg;
				_checked_register_bank2 = (_checked_register_bank2 + 1) % size_register_bank2_cfg;

			} else {
				perf_count(_bad_register_perf);
				// One wrong register is enough for a reset, unlike failed reads, because samples
				// taken under a wrong configuration could not be trusted to match the scales.
				Reset();
			}
		}

		break;
	}
}

// Turns a rate into a whole number of packets per batch and the matching run interval. A rate of
// 3000 gives 8000 / 3000 = 2.67, rounded to 3 sample intervals, so 3 packets per run unless
// FIFO_MAX_SAMPLES is lower.
void ICM42688P::ConfigureSampleRate(int sample_rate)
{
	// Whole FIFO sample intervals, at least one.
	const float min_interval = FIFO_SAMPLE_DT;
	const float interval = roundf(8000.f / static_cast<float>(sample_rate)) * min_interval;
	_fifo_empty_interval_us = static_cast<uint16_t>(math::max(interval, min_interval));

	// The cap keeps a batch within the transfer buffer and the per-batch arrays. The interval is
	// then recomputed from the capped number, otherwise slow rates would let packets pile up
	// between runs.
	_fifo_gyro_samples = static_cast<int32_t>(roundf(math::min(static_cast<float>(_fifo_empty_interval_us) / FIFO_SAMPLE_DT,
			     static_cast<float>(FIFO_MAX_SAMPLES))));

	// Back to the interval of the whole samples read.
	_fifo_empty_interval_us = static_cast<uint16_t>(static_cast<float>(_fifo_gyro_samples) * FIFO_SAMPLE_DT);

	// The watermark has to follow the batch size, since an interrupt is taken to mean that this
	// many packets are waiting.
	ConfigureFIFOWatermark(static_cast<uint8_t>(_fifo_gyro_samples));
}

void ICM42688P::ConfigureFIFOWatermark(uint8_t samples)
{
	// The watermark counts bytes.
	const uint16_t fifo_watermark_threshold = static_cast<uint16_t>(samples * sizeof(FIFO::DATA));

	// Only the table is changed, so this must happen before Configure writes it. A threshold of
	// 640 bytes, 0x280, puts 0x80 in FIFO_CONFIG2 and 0x02 in FIFO_CONFIG3.
	for (register_bank0_config_t &r : _register_bank0_cfg) {
		if (r.reg == Register::BANK_0::FIFO_CONFIG2) {
			r.set_bits = static_cast<uint8_t>(fifo_watermark_threshold & 0xFF);

		} else if (r.reg == Register::BANK_0::FIFO_CONFIG3) {
			r.set_bits = static_cast<uint8_t>((fifo_watermark_threshold >> 8) & 0x0F);
		}
	}
}

// Edits the tables instead of the chip, so that the clock settings are written, verified and
// restored after a reset like all other entries.
void ICM42688P::ConfigureCLKIN()
{
	for (register_bank0_config_t &r : _register_bank0_cfg) {
		if (r.reg == Register::BANK_0::INTF_CONFIG1) {
			r.set_bits = INTF_CONFIG1_RTC_MODE;
		}
	}

	for (register_bank1_config_t &r : _register_bank1_cfg) {
		if (r.reg == Register::BANK_1::INTF_CONFIG5) {
			r.set_bits = INTF_CONFIG5_PIN9_CLKIN_SET;
			r.clear_bits = INTF_CONFIG5_PIN9_CLKIN_CLEAR;
		}
	}
}

// Skips the transfer when the cached bank already matches, which saves a bus access on most
// register reads. The force flag is for when the chip may disagree with the cache.
void ICM42688P::SelectRegisterBank(enum REG_BANK_SEL_BIT bank, bool force)
{
	if (bank != _last_register_bank || force) {
		uint8_t cmd[2] {Register::REG_BANK_SEL, bank};
		transfer(cmd, cmd, sizeof(cmd));
		_last_register_bank = bank;
	}
}

// Writes all three tables before verifying any of them, and keeps checking after a mismatch. A
// false result makes RunImpl try again later, which is harmless because entries that already hold
// are not rewritten.
bool ICM42688P::Configure()
{
	// Set and clear the bits of every entry, writing only what changes.
	for (const register_bank0_config_t &reg_cfg : _register_bank0_cfg) {
		RegisterSetAndClearBits(reg_cfg.reg, reg_cfg.set_bits, reg_cfg.clear_bits);
	}

	for (const register_bank1_config_t &reg_cfg : _register_bank1_cfg) {
		RegisterSetAndClearBits(reg_cfg.reg, reg_cfg.set_bits, reg_cfg.clear_bits);
	}

	for (const register_bank2_config_t &reg_cfg : _register_bank2_cfg) {
		RegisterSetAndClearBits(reg_cfg.reg, reg_cfg.set_bits, reg_cfg.clear_bits);
	}

	// Then every entry must read back right.
	bool success = true;

	for (const register_bank0_config_t &reg_cfg : _register_bank0_cfg) {
		if (!RegisterCheck(reg_cfg)) {
			success = false;
		}
	}

	for (const register_bank1_config_t &reg_cfg : _register_bank1_cfg) {
		if (!RegisterCheck(reg_cfg)) {
			success = false;
		}
	}

	for (const register_bank2_config_t &reg_cfg : _register_bank2_cfg) {
		if (!RegisterCheck(reg_cfg)) {
			success = false;
		}
	}

	if (isICM686) {
		_tav_accel.set_range(32.f * 9.80665f);   // 32 g: 313.8128 m/s^2
		_tav_gyro.set_range(69.81317f);          // 4000 deg/s

	} else {
		_tav_accel.set_range(156.9064f);         // 16 g
		_tav_gyro.set_range(34.906586f);         // 2000 deg/s
	}

	return success;
}

int ICM42688P::DataReadyInterruptCallback(int irq, void *context, void *arg)
{
	(void)irq;
	(void)context;
	// The argument is the object pointer that was handed over when the interrupt was attached.
	static_cast<ICM42688P *>(arg)->DataReady();
	return 0;
}

// Keeps the interrupt work short: it records the time and leaves the SPI traffic to RunImpl. The
// mask pairs with the one around the fetch there, and its scope ends before the run is scheduled.
void ICM42688P::DataReady()
{
	{
		InterruptMask mask;
		_drdy_timestamp_sample.store(hrt_absolute_time());
	}

	ScheduleNow();
}

// A false result is not an error for the caller, which then reads the FIFO at a fixed interval.
bool ICM42688P::DataReadyInterruptConfigure()
{
	return tav_arch_drdy_attach(_drdy_gpio, &DataReadyInterruptCallback, this);
}

bool ICM42688P::DataReadyInterruptDisable()
{
	return tav_arch_drdy_detach(_drdy_gpio);
}

template <typename T>
bool ICM42688P::RegisterCheck(const T &reg_cfg)
{
	return device::register_bits_hold(RegisterRead(reg_cfg.reg), reg_cfg.set_bits, reg_cfg.clear_bits);
}

template <typename T>
uint8_t ICM42688P::RegisterRead(T reg)
{
	// The address goes out in the first byte and the value arrives during the second. The type of
	// the register enum decides which bank is selected before the transfer.
	uint8_t cmd[2] {};
	cmd[0] = static_cast<uint8_t>(reg) | DIR_READ;
	SelectRegisterBank(reg);
	transfer(cmd, cmd, sizeof(cmd));
	return cmd[1];
}

template <typename T>
void ICM42688P::RegisterWrite(T reg, uint8_t value)
{
	uint8_t cmd[2] { static_cast<uint8_t>(reg), value };
	SelectRegisterBank(reg);
	transfer(cmd, cmd, sizeof(cmd));
}

template <typename T>
void ICM42688P::RegisterSetAndClearBits(T reg, uint8_t setbits, uint8_t clearbits)
{
	const uint8_t orig_val = RegisterRead(reg);
	const uint8_t val = device::register_bits_apply(orig_val, setbits, clearbits);

	if (orig_val != val) {
		RegisterWrite(reg, val);
	}
}

uint16_t ICM42688P::FIFOReadCount()
{
	// The count registers are in bank 0, whatever the last access left selected.
	SelectRegisterBank(REG_BANK_SEL_BIT::BANK_SEL_0);

	uint8_t fifo_count_buf[3] {};
	fifo_count_buf[0] = static_cast<uint8_t>(static_cast<uint8_t>(Register::BANK_0::FIFO_COUNTH) | DIR_READ);

	if (transfer(fifo_count_buf, fifo_count_buf, sizeof(fifo_count_buf)) != 0) {
		// The 0 returned here makes RunImpl count an empty FIFO as well, so a failed count
		// transfer raises the error count by two.
		perf_count(_bad_transfer_perf);
		return 0;
	}

	return static_cast<uint16_t>((fifo_count_buf[1] << 8) | fifo_count_buf[2]);
}

bool ICM42688P::FIFORead(const hrt_abstime &timestamp_sample, uint8_t samples)
{
	// The burst starts at INT_STATUS in bank 0: the register check may have
	// left another bank selected.
	SelectRegisterBank(REG_BANK_SEL_BIT::BANK_SEL_0);

	// The 4 extra bytes are the command, INT_STATUS and the two count bytes that precede the
	// packets.
	const size_t transfer_size = math::min(samples * sizeof(FIFO::DATA) + 4, sizeof(FIFOTransferBuffer));
	// Sending and receiving share this buffer, so it is rebuilt each time; otherwise the last
	// reply would go out as the command.
	_buffer = FIFOTransferBuffer{};

	if (transfer(reinterpret_cast<uint8_t *>(&_buffer), reinterpret_cast<uint8_t *>(&_buffer), transfer_size) != 0) {
		perf_count(_bad_transfer_perf);
		return false;
	}

	const uint16_t fifo_count_bytes = static_cast<uint16_t>((_buffer.FIFO_COUNTH << 8) | _buffer.FIFO_COUNTL);

	if ((_buffer.INT_STATUS & INT_STATUS_FIFO_FULL_INT) || (fifo_count_bytes >= FIFO::SIZE)) {
		perf_count(_fifo_overflow_perf);
		FIFOReset();
		return false;
	}

	if (fifo_count_bytes < sizeof(FIFO::DATA)) {
		perf_count(_fifo_empty_perf);
		return false;
	}

	const uint8_t fifo_count_samples = static_cast<uint8_t>(fifo_count_bytes / sizeof(FIFO::DATA));
	// The count in the burst decides how many packets are real. If 8 were asked for and the FIFO
	// held 5, the last 3 places are not looked at.
	const uint8_t valid_samples = math::min(samples, fifo_count_samples);

	// Packets up to the first malformed one.
	uint8_t valid = 0;

	for (; valid < valid_samples; valid++) {
		if (!PacketValid(_buffer.f[valid])) {
			perf_count(_bad_transfer_perf);
			break;
		}
	}

	// A malformed packet ends the batch but does not discard the good ones before it, so such a
	// read is still a success.
	if (valid == 0) {
		return false;
	}

	// Runs before the two sensors so that their records carry this batch's temperature, and acts
	// as a filter: if it fails, no sample of the batch is published.
	if (!ProcessTemperature(_buffer.f, valid)) {
		return false;
	}

	ProcessGyro(timestamp_sample, _buffer.f, valid);
	ProcessAccel(timestamp_sample, _buffer.f, valid);
	return true;
}

void ICM42688P::FIFOReset()
{
	perf_count(_fifo_reset_perf);

	// Flush the FIFO.
	RegisterSetBits(Register::BANK_0::SIGNAL_PATH_RESET, SIGNAL_PATH_RESET_FIFO_FLUSH);

	// An interrupt from before the flush tells nothing about the FIFO now.
	InterruptMask mask;
	// The zero makes the next run treat the old interrupt as missed and read the count, unless a
	// new interrupt has come since.
	_drdy_timestamp_sample.store(0);
}

bool ICM42688P::PacketValid(const FIFO::DATA &fifo)
{
	const uint8_t h = fifo.FIFO_Header;
	// The timestamp bits are compared as one field, so an FSYNC pattern in them is refused too.
	// Packets flagged with a rate change of either sensor are also refused.
	return !(h & FIFO::HEADER_MSG)
	       && (h & FIFO::HEADER_ACCEL) && (h & FIFO::HEADER_GYRO)
	       && (h & FIFO::HEADER_20)
	       && ((h & FIFO::HEADER_TIMESTAMP_FSYNC) == FIFO::HEADER_TIMESTAMP)
	       && !(h & FIFO::HEADER_ODR_ACCEL) && !(h & FIFO::HEADER_ODR_GYRO);
}

float ICM42688P::SampleInterval(const FIFO::DATA &last) const
{
	// The field is used as the time since the previous packet, not as an absolute time. With a
	// 32000 Hz input clock one count is 31.25 us, so 4 counts give 125 us.
	const float counts = static_cast<float>(static_cast<uint16_t>((last.TimeStamp_h << 8) | last.TimeStamp_l));

	if (_enable_clock_input) {
		return counts * (1e6f / _input_clock_freq);
	}

	return counts * FIFO_TIMESTAMP_SCALING;
}

uint32_t ICM42688P::ErrorCount() const
{
	// FIFO resets and missed interrupts are left out of this sum.
	return static_cast<uint32_t>(perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf)
				     + perf_event_count(_fifo_empty_perf) + perf_event_count(_fifo_overflow_perf));
}

void ICM42688P::ProcessAccel(const hrt_abstime &timestamp_sample, const FIFO::DATA fifo[], const uint8_t samples)
{
	sensor_accel_fifo_s accel{};
	accel.timestamp_sample = timestamp_sample;
	accel.samples = 0;
	accel.dt = SampleInterval(fifo[samples - 1]);

	// The 16-bit values stand in when a 20-bit value leaves the int16 range.
	bool scale_20bit = true;

	// Packets the accelerometer marks invalid are left out.
	const FIFO::DATA *used[FIFO_MAX_SAMPLES] {};

	for (int i = 0; i < samples; i++) {
		const int32_t ax = reassemble_20bit(fifo[i].ACCEL_DATA_X1, fifo[i].ACCEL_DATA_X0, accel_nibble(fifo[i].Ext_Accel_X_Gyro_X));
		const int32_t ay = reassemble_20bit(fifo[i].ACCEL_DATA_Y1, fifo[i].ACCEL_DATA_Y0, accel_nibble(fifo[i].Ext_Accel_Y_Gyro_Y));
		const int32_t az = reassemble_20bit(fifo[i].ACCEL_DATA_Z1, fifo[i].ACCEL_DATA_Z0, accel_nibble(fifo[i].Ext_Accel_Z_Gyro_Z));

		// -524288 is 0x80000, the most negative 20-bit value. A packet is left out if any one axis
		// has it.
		if (ax == -524288 || ay == -524288 || az == -524288) {
			continue;
		}

		// The test is on the value before the division, so stored 20-bit results stay within -8191
		// and 8191. One value outside moves the whole batch to 16 bits, because a batch has a
		// single scale.
		if (!fits_16bit(ax) || !fits_16bit(ay) || !fits_16bit(az)) {
			scale_20bit = false;
		}

		// 20-bit values are stored at a quarter of their resolution.
		accel.x[accel.samples] = static_cast<int16_t>(ax / 4);
		accel.y[accel.samples] = static_cast<int16_t>(ay / 4);
		accel.z[accel.samples] = static_cast<int16_t>(az / 4);
		// Skipped packets shift the output index against the FIFO index, so the 16-bit pass below
		// needs to know where each sample came from.
		used[accel.samples] = &fifo[i];
		accel.samples++;
	}

	if (accel.samples == 0) {
		return;
	}

	if (!scale_20bit) {
		for (int i = 0; i < accel.samples; i++) {
			accel.x[i] = combine(used[i]->ACCEL_DATA_X1, used[i]->ACCEL_DATA_X0);
			accel.y[i] = combine(used[i]->ACCEL_DATA_Y1, used[i]->ACCEL_DATA_Y0);
			accel.z[i] = combine(used[i]->ACCEL_DATA_Z1, used[i]->ACCEL_DATA_Z0);
		}

		// One 16-bit step equals 16 steps of 20-bit data, or 4 after the division by 4, hence a
		// scale four times as large. It must be set before updateFIFO.
		_tav_accel.set_scale(isICM686 ? 0.009576807f : 0.0047884034f);

	} else {
		_tav_accel.set_scale(isICM686 ? 0.0023942017f : 0.0011971008f);
	}

	// Chip axes to the driver's body axes: y and z change sign.
	for (int i = 0; i < accel.samples; i++) {
		// A 16-bit value can be -32768, whose plain negative does not fit int16_t, so a helper is
		// used for the sign change.
		accel.y[i] = math::negate(accel.y[i]);
		accel.z[i] = math::negate(accel.z[i]);
	}

	_tav_accel.set_error_count(ErrorCount());
	_tav_accel.updateFIFO(accel);
}

void ICM42688P::ProcessGyro(const hrt_abstime &timestamp_sample, const FIFO::DATA fifo[], const uint8_t samples)
{
	sensor_gyro_fifo_s gyro{};
	gyro.timestamp_sample = timestamp_sample;
	gyro.samples = samples;
	gyro.dt = SampleInterval(fifo[samples - 1]);

	bool scale_20bit = true;

	for (int i = 0; i < samples; i++) {
		const int32_t gx = reassemble_20bit(fifo[i].GYRO_DATA_X1, fifo[i].GYRO_DATA_X0, gyro_nibble(fifo[i].Ext_Accel_X_Gyro_X));
		const int32_t gy = reassemble_20bit(fifo[i].GYRO_DATA_Y1, fifo[i].GYRO_DATA_Y0, gyro_nibble(fifo[i].Ext_Accel_Y_Gyro_Y));
		const int32_t gz = reassemble_20bit(fifo[i].GYRO_DATA_Z1, fifo[i].GYRO_DATA_Z0, gyro_nibble(fifo[i].Ext_Accel_Z_Gyro_Z));

		// As for the accelerometer, one value out of range switches the whole batch. There is no
		// invalid marker here, so output and FIFO indices stay equal.
		if (!fits_16bit(gx) || !fits_16bit(gy) || !fits_16bit(gz)) {
			scale_20bit = false;
		}

		// 20-bit values are stored at half their resolution.
		gyro.x[i] = static_cast<int16_t>(gx / 2);
		gyro.y[i] = static_cast<int16_t>(gy / 2);
		gyro.z[i] = static_cast<int16_t>(gz / 2);
	}

	if (!scale_20bit) {
		for (int i = 0; i < samples; i++) {
			gyro.x[i] = combine(fifo[i].GYRO_DATA_X1, fifo[i].GYRO_DATA_X0);
			gyro.y[i] = combine(fifo[i].GYRO_DATA_Y1, fifo[i].GYRO_DATA_Y0);
			gyro.z[i] = combine(fifo[i].GYRO_DATA_Z1, fifo[i].GYRO_DATA_Z0);
		}

		// After the division by 2 one 16-bit step covers 8 stored steps, so this scale is about
		// eight times the one below.
		_tav_gyro.set_scale(isICM686 ? 0.002130529f : 0.0010652645f);

	} else {
		_tav_gyro.set_scale(isICM686 ? 0.00026646248f : 0.00013323124f);
	}

	// Chip axes to the driver's body axes: y and z change sign.
	for (int i = 0; i < samples; i++) {
		gyro.y[i] = math::negate(gyro.y[i]);
		gyro.z[i] = math::negate(gyro.z[i]);
	}

	_tav_gyro.set_error_count(ErrorCount());
	_tav_gyro.updateFIFO(gyro);
}

bool ICM42688P::ProcessTemperature(const FIFO::DATA fifo[], const uint8_t samples)
{
	int16_t temperature[FIFO_MAX_SAMPLES] {};
	int count = 0;
	float sum = 0.f;

	for (int i = 0; i < samples; i++) {
		const int16_t t = combine(fifo[i].TEMP_DATA1, fifo[i].TEMP_DATA0);

		// -32768 marks a packet without a temperature.
		if (t != INT16_MIN) {
			temperature[count++] = t;
			sum += static_cast<float>(t);
		}
	}

	if (count == 0) {
		// No usable temperature fails the read without raising a counter, but RunImpl still adds
		// it to its failures.
		return false;
	}

	const float mean = sum / static_cast<float>(count);

	// A value far from its neighbours means a corrupt transfer.
	for (int i = 0; i < count; i++) {
		// The mean includes the outlier itself. Among four packets, one that is 1200 counts off
		// shifts the mean by 300 and passes at 900; one that is 1400 off deviates by 1050 and
		// rejects the batch. A single packet equals its mean and passes.
		if (fabsf(static_cast<float>(temperature[i]) - mean) > 1000.f) {
			perf_count(_bad_transfer_perf);
			return false;
		}
	}

	const float temperature_c = mean / TEMPERATURE_SENSITIVITY + TEMPERATURE_OFFSET;

	if (!isfinite(temperature_c)) {
		perf_count(_bad_transfer_perf);
		return false;
	}

	_tav_accel.set_temperature(temperature_c);
	_tav_gyro.set_temperature(temperature_c);
	return true;
}

/*
 * Runs the sensor as a state machine that RunImpl advances one step per scheduled run: soft reset,
 * wait for the chip ID, load the image, configure, then read the FIFO. Waits between these steps
 * are delayed runs, not sleeps. In the reading state the FIFO length decides whether a batch is
 * fetched; FIFORead then sorts its frames into a gyroscope and an accelerometer record and
 * publishes both. The constructor has to fix batch size and watermark before Configure writes the
 * register table. The interrupt handler shares a timestamp with the runs, and Reset leads back to
 * the first step from wherever the machine stands.
 */
#include "BMI270.hpp"

#include <drivers/device/register_bits.hpp>
#include <mathlib/math/Limits.hpp>
#include <tav_arch/chip.h>
#include <tav_arch/gpio_event.h>
#include <tav_platform_common/log.h>

#include <math.h>
#include <string.h>
#include <unistd.h>

namespace
{

constexpr hrt_abstime RESET_TIMEOUT_US = 1000000;   // reset to configured within 1 s
constexpr hrt_abstime CONFIG_CHECK_INTERVAL_US = 100000;
constexpr hrt_abstime TEMPERATURE_INTERVAL_US = 1000000;
// The count has to exceed this, so the eleventh net failure resets. Each good read takes one off,
// which lets scattered failures fade.
constexpr int FAILURES_BEFORE_RESET = 10;

// 2000 deg/s over 32767 counts, in rad/s.
constexpr float GYRO_SCALE = 0.0010652969f;

// The bytes are joined as an int and the cast makes bit 15 the sign: 0x34 and 0x12 give 0x1234,
// 0x00 and 0x80 give -32768.
int16_t combine(uint8_t lsb, uint8_t msb)
{
	return static_cast<int16_t>((msb << 8) | lsb);
}

// One sample of a frame: x as read, y and z negated into the driver's axes.
template<typename Fifo>
void append(Fifo &batch, const FIFO::Data &d)
{
	// No bound is checked here: the caller must first see that samples is below FIFO_MAX_SAMPLES.
	batch.x[batch.samples] = combine(d.x_lsb, d.x_msb);
	batch.y[batch.samples] = math::negate(combine(d.y_lsb, d.y_msb));
	batch.z[batch.samples] = math::negate(combine(d.z_lsb, d.z_msb));
	batch.samples++;
}

// Frames start at any byte offset, so FIFO::Data has to stay a struct of single bytes without
// alignment needs.
const FIFO::Data &data_at(const uint8_t *p)
{
	return *reinterpret_cast<const FIFO::Data *>(p);
}

} // namespace

BMI270::BMI270(const I2CSPIDriverConfig &config) :
	SPI(config),
	I2CSPIDriver(config),
	_drdy_gpio(config.drdy_gpio),
	_tav_accel(get_device_id(), config.rotation),
	_tav_gyro(get_device_id(), config.rotation)
{
	// Without a data-ready pin the counter stays null and the FIFO is read on a timer.
	if (_drdy_gpio != 0) {
		_drdy_missed_perf = perf_alloc(PC_COUNT, "bmi270: DRDY missed");
	}

	// Needs _tav_gyro, which supplies the rate, and fills in the watermark entries of
	// _register_cfg before the first Configure.
	ConfigureSampleRate(_tav_gyro.get_max_rate_hz());
}

BMI270::~BMI270()
{
	perf_free(_bad_register_perf);
	perf_free(_bad_transfer_perf);
	perf_free(_fifo_empty_perf);
	perf_free(_fifo_overflow_perf);
	perf_free(_fifo_reset_perf);
	perf_free(_drdy_missed_perf);
}

// A result of 0 means that the bus is up and the first run is scheduled; the sensor itself is
// configured later, in RunImpl.
int BMI270::init()
{
	const int ret = SPI::init();

	if (ret != 0) {
		DEVICE_DEBUG("%s SPI::init failed (%i)\n", get_name(), ret);
		return ret;
	}

	return Reset() ? 0 : -1;
}

// Only rewinds the state machine; the next RunImpl sends the reset command. The interrupt is
// detached before ScheduleClear so that it cannot queue a run afterwards. ScheduleClear also ends
// the fixed interval used without an interrupt.
bool BMI270::Reset()
{
	_state = STATE::RESET;
	DataReadyInterruptDisable();
	ScheduleClear();
	ScheduleNow();
	return true;
}

void BMI270::exit_and_cleanup()
{
	// The handler was given a pointer to this object, so it is detached before the base class
	// cleans up.
	DataReadyInterruptDisable();
	I2CSPIDriverBase::exit_and_cleanup();
}

void BMI270::print_status()
{
	I2CSPIDriverBase::print_status();

	// An interval of 1250 us prints as 800.0 Hz.
	TAV_INFO("FIFO empty interval: %d us (%.1f Hz)", static_cast<int>(_fifo_empty_interval_us),
		 static_cast<double>(1e6f / static_cast<float>(_fifo_empty_interval_us)));

	perf_print_counter(_bad_register_perf);
	perf_print_counter(_bad_transfer_perf);
	perf_print_counter(_fifo_empty_perf);
	perf_print_counter(_fifo_overflow_perf);
	perf_print_counter(_fifo_reset_perf);
	perf_print_counter(_drdy_missed_perf);
}

int BMI270::probe()
{
	// The first access switches the chip from I2C to SPI; it answers from
	// the second on.
	RegisterRead(Register::CHIP_ID);
	usleep(200);
	const uint8_t id = RegisterRead(Register::CHIP_ID);

	if (id != chip_id) {
		DEVICE_DEBUG("%s unexpected CHIP_ID 0x%02x\n", get_name(), id);
		return -EIO;
	}

	return 0;
}

void BMI270::RunImpl()
{
	const hrt_abstime now = hrt_absolute_time();

	switch (_state) {
	case STATE::RESET:
		RegisterWrite(Register::CMD, softreset);
		// Starts the time limit that WAIT_FOR_RESET and CONFIGURE both measure against.
		_reset_timestamp = now;
		_failure_count = 0;
		_state = STATE::WAIT_FOR_RESET;
		ScheduleDelayed(1000);
		break;

	case STATE::WAIT_FOR_RESET:
		if (RegisterRead(Register::CHIP_ID) == chip_id) {
			// Power saving off before the configuration load.
			RegisterWrite(Register::PWR_CONF, 0x00);
			_state = STATE::MICROCODE_LOAD;
			ScheduleDelayed(450);

		} else if (now - _reset_timestamp > RESET_TIMEOUT_US) {
			_state = STATE::RESET;
			ScheduleDelayed(100000);

		} else {
			ScheduleDelayed(10000);
		}

		break;

	case STATE::MICROCODE_LOAD: {
			RegisterWrite(Register::CONFIG1, 0x00);

			// transfer() takes a writable buffer: send a copy of the image.
			uint8_t image[sizeof(maximum_fifo_config_file)];
			memcpy(image, maximum_fifo_config_file, sizeof(image));

			if (transfer(image, nullptr, sizeof(image)) != 0) {
				perf_count(_bad_transfer_perf);
				_state = STATE::RESET;
				ScheduleDelayed(10000);
				break;
			}

			// The 0 written before the image and the 1 after it bracket the load. The chip gets
			// 150 ms to start with it, and Configure then reads INTERNAL_STATUS to learn whether
			// it did.
			RegisterWrite(Register::CONFIG1, 0x01);
			_state = STATE::CONFIGURE;
			ScheduleDelayed(150000);
		}
		break;

	case STATE::CONFIGURE:
		if (Configure()) {
			if (DataReadyInterruptConfigure()) {
				_data_ready_interrupt_enabled = true;
				// A run now and then in case the interrupt does not come.
				ScheduleDelayed(100000);

			} else {
				_data_ready_interrupt_enabled = false;
				ScheduleOnInterval(_fifo_empty_interval_us, _fifo_empty_interval_us);
			}

			// Drops what the chip gathered during setup, so the first batch starts from an empty
			// FIFO.
			FIFOReset();
			_state = STATE::FIFO_READ;

		} else {
			// Configure may already have chosen RESET because the image is not running. Otherwise
			// it is tried again every 100 ms until the limit has passed.
			if (now - _reset_timestamp > RESET_TIMEOUT_US) {
				_state = STATE::RESET;
			}

			ScheduleDelayed(100000);
		}

		break;

	case STATE::FIFO_READ: {
			hrt_abstime timestamp_sample = now;

			if (_data_ready_interrupt_enabled) {
				hrt_abstime drdy_timestamp_sample;
				{
					InterruptMask mask;
					// Reads and clears in one step, so an interrupt's time serves one run at most.
					drdy_timestamp_sample = _drdy_timestamp_sample.fetch_and(0);
				}

				// With an interval of 1250 us, an interrupt 40 us ago gives the sample time. A
				// cleared value of 0 makes the difference huge, so the run keeps its own time and
				// counts a miss.
				if (now - drdy_timestamp_sample < _fifo_empty_interval_us) {
					timestamp_sample = drdy_timestamp_sample;

				} else {
					perf_count(_drdy_missed_perf);
				}

				// Each run pushes the fallback run back by two intervals, so it comes only when
				// interrupts stay away.
				ScheduleDelayed(_fifo_empty_interval_us * 2);
			}

			bool success = false;
			const uint16_t fifo_bytes = FIFOReadCount();

			if (fifo_bytes >= FIFO::SIZE) {
				FIFOReset();
				perf_count(_fifo_overflow_perf);

			} else if (fifo_bytes == 0) {
				perf_count(_fifo_empty_perf);

			} else {
				// Whole frames of the FIFO mode in use.
				int32_t samples = fifo_bytes / static_cast<int32_t>(FIFO_FRAME_SIZE);

				// One frame beyond a batch stays for the next read.
				if (samples == _fifo_gyro_samples + 1) {
					// With a batch of 2 and 3 frames waiting, the newest is left behind. The last
					// frame read is then one sample older, hence 625 us less.
					timestamp_sample -= FIFO_SAMPLE_DT;
					samples--;
				}

				// Tested after the step above: with a batch of 32, 33 waiting frames still pass as
				// 32.
				if (samples > FIFO_MAX_SAMPLES) {
					// More than one transfer takes.
					FIFOReset();
					perf_count(_fifo_overflow_perf);

				} else if (samples >= _fifo_gyro_samples && samples > 0) {
					success = FIFORead(timestamp_sample, static_cast<uint8_t>(samples));
				}
			}

			if (success) {
				if (_failure_count > 0) {
					_failure_count--;
				}

				if (now - _last_config_check_timestamp < CONFIG_CHECK_INTERVAL_US) {
					// Temperature is read only in runs where no register check is due, which keeps
					// the two extra transfers apart.
					if (_temperature_update_timestamp == 0 || now - _temperature_update_timestamp >= TEMPERATURE_INTERVAL_US) {
						UpdateTemperature();
						_temperature_update_timestamp = now;
					}

					break;
				}

			} else {
				_failure_count++;

				if (_failure_count > FAILURES_BEFORE_RESET) {
					// Replaces the run scheduled above; the register check is skipped because the
					// chip is about to be reset.
					Reset();
					break;
				}
			}

			// One configuration register per check; a wrong one is counted.
			if (RegisterCheck(_register_cfg[_checked_register])) {
				_last_config_check_timestamp = now;
				// Wraps from 10 to 0; at one entry per 100 ms a full round takes a little over a
				// second.
				_checked_register = (_checked_register + 1) % size_register_cfg;

			} else {
				perf_count(_bad_register_perf);
			}
		}

		break;
	}
}

// Turns the wanted publishing rate into a batch size and a read interval. 800 Hz gives 1600 / 800
// = 2 samples and 1250 us; 1000 Hz gives 1.6, rounded to the same 2; 3200 Hz is held at one
// sample, 625 us.
void BMI270::ConfigureSampleRate(int sample_rate)
{
	// Whole FIFO sample intervals, at least one.
	const float min_interval = static_cast<float>(FIFO_SAMPLE_DT);
	const float interval = roundf(static_cast<float>(RATE) / static_cast<float>(sample_rate)) * min_interval;
	_fifo_empty_interval_us = static_cast<uint16_t>(math::max(interval, min_interval));

	_fifo_gyro_samples = math::min(static_cast<int32_t>(_fifo_empty_interval_us / FIFO_SAMPLE_DT), FIFO_MAX_SAMPLES);
	// Taken again from the limited count so that interval and batch agree: at 40 Hz, 40 samples
	// become 32 and 25000 us become 20000 us.
	_fifo_empty_interval_us = static_cast<uint16_t>(_fifo_gyro_samples * FIFO_SAMPLE_DT);

	ConfigureFIFOWatermark(static_cast<uint8_t>(_fifo_gyro_samples));
}

// Changes only the table; the chip gets the watermark when Configure writes the entries.
void BMI270::ConfigureFIFOWatermark(uint8_t samples)
{
	// The watermark counts bytes of whole frames.
	const uint16_t fifo_watermark_threshold = static_cast<uint16_t>(samples * FIFO_FRAME_SIZE);

	for (register_config_t &r : _register_cfg) {
		if (r.reg == Register::FIFO_WTM_0) {
			r.set_bits = static_cast<uint8_t>(fifo_watermark_threshold & 0xFF);
			// The complement covers all other bits, so the whole byte is fixed: a threshold of 26
			// sets 0x1A and clears 0xE5.
			r.clear_bits = static_cast<uint8_t>(~r.set_bits);

		} else if (r.reg == Register::FIFO_WTM_1) {
			r.set_bits = static_cast<uint8_t>(fifo_watermark_threshold >> 8);
			r.clear_bits = static_cast<uint8_t>(~r.set_bits);
		}
	}
}

bool BMI270::Configure()
{
	// Without a loaded configuration the chip does not sample: start over.
	const bool init_ok = (RegisterRead(Register::INTERNAL_STATUS) & INTERNAL_STATUS_INIT_OK) != 0;

	if (!init_ok) {
		_state = STATE::RESET;
	}

	// Set and clear the bits of every entry, writing only what changes.
	for (const register_config_t &reg_cfg : _register_cfg) {
		RegisterSetAndClearBits(reg_cfg.reg, reg_cfg.set_bits, reg_cfg.clear_bits);
	}

	// Then every entry must read back right.
	bool success = init_ok;

	for (const register_config_t &reg_cfg : _register_cfg) {
		if (!RegisterCheck(reg_cfg)) {
			success = false;
		}
	}

	ConfigureAccel();
	_tav_gyro.set_scale(GYRO_SCALE);

	return success;
}

void BMI270::ConfigureAccel()
{
	// The range is read back from the chip, so the scale follows what is really in force; the mask
	// keeps the index within the four entries.
	const uint8_t range = RegisterRead(Register::ACC_RANGE) & 0x03;
	static constexpr float RANGES[4] {19.6133f, 39.2266f, 78.4532f, 156.9064f};   // 2, 4, 8, 16 g in m/s^2

	// At 16 g one count is 156.9064 / 32768, about 0.00479 m/s^2.
	_tav_accel.set_scale(RANGES[range] / 32768.f);
	_tav_accel.set_range(RANGES[range]);
}

int BMI270::DataReadyInterruptCallback(int irq, void *context, void *arg)
{
	(void)irq;
	(void)context;
	// arg is the this pointer handed over in DataReadyInterruptConfigure.
	static_cast<BMI270 *>(arg)->DataReady();
	return 0;
}

// Runs in the interrupt, so it leaves all SPI traffic to RunImpl. The time is stored before the
// run is scheduled, so that the run finds it.
void BMI270::DataReady()
{
	{
		InterruptMask mask;
		_drdy_timestamp_sample.store(hrt_absolute_time());
	}

	ScheduleNow();
}

bool BMI270::DataReadyInterruptConfigure()
{
	return tav_arch_drdy_attach(_drdy_gpio, &DataReadyInterruptCallback, this);
}

bool BMI270::DataReadyInterruptDisable()
{
	return tav_arch_drdy_detach(_drdy_gpio);
}

bool BMI270::RegisterCheck(const register_config_t &reg_cfg)
{
	return device::register_bits_hold(RegisterRead(reg_cfg.reg), reg_cfg.set_bits, reg_cfg.clear_bits);
}

uint8_t BMI270::RegisterRead(Register reg)
{
	// The chip sends a dummy byte before the value, so the value arrives third, after the address
	// and dummy positions.
	uint8_t cmd[3] {static_cast<uint8_t>(static_cast<uint8_t>(reg) | DIR_READ), 0, 0};
	transfer(cmd, cmd, sizeof(cmd));
	return cmd[2];
}

void BMI270::RegisterWrite(Register reg, uint8_t value)
{
	uint8_t cmd[2] {static_cast<uint8_t>(reg), value};
	transfer(cmd, cmd, sizeof(cmd));
}

void BMI270::RegisterSetAndClearBits(Register reg, uint8_t setbits, uint8_t clearbits)
{
	const uint8_t orig_val = RegisterRead(reg);
	const uint8_t val = device::register_bits_apply(orig_val, setbits, clearbits);

	if (orig_val != val) {
		RegisterWrite(reg, val);
	}
}

void BMI270::CheckErrorRegister()
{
	// A fatal error is read together with the initialisation state.
	if (RegisterRead(Register::ERR_REG) & ERR_REG_FATAL) {
		RegisterRead(Register::INTERNAL_STATUS);
	}
}

uint16_t BMI270::FIFOReadCount()
{
	CheckErrorRegister();

	uint8_t buf[4] {static_cast<uint8_t>(static_cast<uint8_t>(Register::FIFO_LENGTH_0) | DIR_READ), 0, 0, 0};

	if (transfer(buf, buf, sizeof(buf)) != 0) {
		perf_count(_bad_transfer_perf);
		// RunImpl treats this 0 like an empty FIFO, so no batch is read.
		return 0;
	}

	// The length has 14 bits, low byte first: 0xA0 and 0x01 give 416.
	return static_cast<uint16_t>(((buf[3] & 0x3F) << 8) | buf[2]);
}

bool BMI270::FIFORead(const hrt_abstime &timestamp_sample, uint8_t samples)
{
	if (RegisterRead(Register::ERR_REG) & ERR_REG_FIFO) {
		FIFOReset();
		return false;
	}

	// The frames of the batch; any beyond stay in the FIFO.
	const size_t fifo_bytes = math::min(static_cast<size_t>(samples) * FIFO_FRAME_SIZE, sizeof(_buffer.data));
	// The 2 stands for command and dummy byte, which puts the first FIFO byte at data[0].
	const size_t transfer_size = 2 + fifo_bytes;
	// The transfer receives into the buffer it sends from, so the command must be restored before
	// every read.
	_buffer = FIFOTransferBuffer{};

	if (transfer(reinterpret_cast<uint8_t *>(&_buffer), reinterpret_cast<uint8_t *>(&_buffer), transfer_size) != 0) {
		perf_count(_bad_transfer_perf);
		return false;
	}

	sensor_accel_fifo_s accel{};
	accel.timestamp_sample = timestamp_sample;
	accel.samples = 0;
	accel.dt = static_cast<float>(FIFO_SAMPLE_DT);

	sensor_gyro_fifo_s gyro{};
	gyro.timestamp_sample = timestamp_sample;
	gyro.samples = 0;
	gyro.dt = static_cast<float>(FIFO_SAMPLE_DT);

	// Frame by frame; a frame that runs past the bytes received is left
	// (the chip gives it again in full with the next read).
	size_t i = 0;

	// frame_size must not return 0 for any header byte, or the loop would not advance.
	while (i < fifo_bytes) {
		const uint8_t *frame = &_buffer.data[i];
		const size_t size = FIFO::frame_size(frame[0]);

		if (i + size > fifo_bytes) {
			break;
		}

		switch (frame[0]) {
		case FIFO::sensor_gyro_accel_frame:
			if (gyro.samples < FIFO_MAX_SAMPLES) {
				// The gyroscope part follows the header byte directly, the accelerometer part
				// comes after it.
				append(gyro, data_at(&frame[1]));
			}

			if (accel.samples < FIFO_MAX_SAMPLES) {
				append(accel, data_at(&frame[1 + sizeof(FIFO::Data)]));
			}

			break;

		case FIFO::sensor_gyro_frame:
			if (gyro.samples < FIFO_MAX_SAMPLES) {
				append(gyro, data_at(&frame[1]));
			}

			break;

		case FIFO::sensor_accel_frame:
			if (accel.samples < FIFO_MAX_SAMPLES) {
				append(accel, data_at(&frame[1]));
			}

			break;

		default:
			// Time, skip, configuration and drop frames and lone bytes.
			break;
		}

		i += size;
	}

	const uint32_t error_count = ErrorCount();
	// Set before the updates below, so the count is current when the records are handed over.
	_tav_accel.set_error_count(error_count);
	_tav_gyro.set_error_count(error_count);

	if (accel.samples > 0) {
		_tav_accel.updateFIFO(accel);
	}

	if (gyro.samples > 0) {
		_tav_gyro.updateFIFO(gyro);
	}

	// A batch that held no sample frame counts as a failed read in RunImpl.
	return accel.samples > 0 || gyro.samples > 0;
}

void BMI270::FIFOReset()
{
	perf_count(_fifo_reset_perf);
	RegisterWrite(Register::CMD, fifo_flush);

	// An interrupt from before the flush tells nothing about the FIFO now.
	InterruptMask mask;
	_drdy_timestamp_sample.store(0);
}

void BMI270::UpdateTemperature()
{
	uint8_t buf[4] {static_cast<uint8_t>(static_cast<uint8_t>(Register::TEMP_MSB) | DIR_READ), 0, 0, 0};

	if (transfer(buf, buf, sizeof(buf)) != 0) {
		perf_count(_bad_transfer_perf);
		// The last temperature stays in place; the caller stamps the attempt either way, so the
		// next one comes after a second.
		return;
	}

	// The first byte received is the low one.
	const int16_t value = combine(buf[2], buf[3]);
	// -32768 marks an invalid reading and becomes NAN. Otherwise 512 counts are one degree around
	// 23: 0 gives 23, 512 gives 24, -1024 gives 21.
	const float temperature = (value == INT16_MIN) ? NAN : static_cast<float>(value) / 512.f + 23.f;

	_tav_accel.set_temperature(temperature);
	_tav_gyro.set_temperature(temperature);
}

// Sums four counters at each call; missed interrupts and FIFO resets are not part of it.
uint32_t BMI270::ErrorCount() const
{
	return static_cast<uint32_t>(perf_event_count(_bad_register_perf) + perf_event_count(_bad_transfer_perf)
				     + perf_event_count(_fifo_empty_perf) + perf_event_count(_fifo_overflow_perf));
}

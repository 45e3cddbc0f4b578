/*
 * Samples the barometer in a loop that schedules itself. init() resets the chip and queues the
 * first run; from then on each RunImpl() reads the conversion started by the run before and
 * triggers the next one. _collect_phase tells whether there is a conversion to read, so the first
 * run only triggers. The identity check is a free function because the I2C and SPI classes both
 * call it from their probe.
 */
#include "LPS22HB.hpp"

#include <tav_platform_common/log.h>

#include <errno.h>

LPS22HB::LPS22HB(const I2CSPIDriverConfig &config, device::Device *interface) :
	I2CSPIDriver(config),
	_interface(interface)
{
}

LPS22HB::~LPS22HB()
{
	// Give the topic instance back, so that a driver started again takes the same one.
	if (_sensor_baro_pub.advertised()) {
		_sensor_baro_pub.unadvertise();
	}

	perf_free(_sample_perf);
	perf_free(_comms_errors);
	delete _interface;
}

int lps22hb::probe_identity(device::Device &dev, const char *name, bool debug)
{
	uint8_t id = 0;

	if (dev.read(WHO_AM_I, &id, 1) != 0) {
		if (debug) {
			tav_log_raw(TAV_LOG_LEVEL_INFO, "%s read_reg fail\n", name);
		}

		return -EIO;
	}

	if (id != LPS22HB_ID) {
		if (debug) {
			tav_log_raw(TAV_LOG_LEVEL_INFO, "%s ID byte mismatch (%02x != %02x)\n", name, LPS22HB_ID, id);
		}

		return -EIO;
	}

	return 0;
}

float lps22hb::temperature_celsius(uint8_t low, uint8_t high)
{
	// The 16-bit cast restores the sign: 0xFC, 0xF7 form 0xF7FC, which is -2052 and gives -20.52
	// degrees.
	const int16_t raw = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
	return static_cast<float>(raw) / 100.f;
}

float lps22hb::pressure_pa(uint8_t xl, uint8_t l, uint8_t h)
{
	// Bytes 0x00, 0x54, 0x3F form 4150272; divided by 4096 that is 1013.25 hPa, or 101325 Pa. A
	// float holds 24 bits exactly.
	const uint32_t raw = static_cast<uint32_t>(xl) | (static_cast<uint32_t>(l) << 8) | (static_cast<uint32_t>(h) << 16);
	return static_cast<float>(raw) / 4096.f * 100.f;
}

int LPS22HB::init()
{
	uint8_t reset = lps22hb::BOOT_SWRESET;

	// If the reset cannot be written, no run is ever queued from here.
	if (_interface->write(lps22hb::CTRL_REG2, &reset, 1) != 0) {
		return -1;
	}

	_collect_phase = false;
	ScheduleNow();
	return 0;
}

void LPS22HB::RunImpl()
{
	if (_collect_phase) {
		// After a failed read the next sample comes 80 ms after the last good one, not 120 ms,
		// because the new trigger skips the wait.
		if (collect() != 0) {
			perf_count(_comms_errors);
			// Start over with a new conversion at once.
			_collect_phase = false;
			ScheduleNow();
			return;
		}
	}

	if (measure() != 0) {
		perf_count(_comms_errors);
	}

	_collect_phase = true;
	// This schedules a single run, so each path through RunImpl() has to queue the next one or
	// sampling stops.
	ScheduleDelayed(CONVERSION_INTERVAL);
}

int LPS22HB::measure()
{
	// The value carries the auto-increment bit with each trigger, since the write replaces the
	// whole register and collect() reads six registers in one transfer.
	uint8_t trigger = lps22hb::ONE_SHOT_ADD_INC;
	return _interface->write(lps22hb::CTRL_REG2, &trigger, 1);
}

int LPS22HB::collect()
{
	perf_begin(_sample_perf);
	const hrt_abstime timestamp_sample = hrt_absolute_time();

	// Status, pressure XL, L, H, temperature L, H.
	uint8_t report[6] {};

	if (_interface->read(lps22hb::STATUS, report, sizeof(report)) != 0) {
		perf_cancel(_sample_perf);
		return -EIO;
	}

	sensor_baro_s baro{};
	baro.timestamp_sample = timestamp_sample;
	baro.device_id = _interface->get_device_id();
	baro.pressure = lps22hb::pressure_pa(report[1], report[2], report[3]);
	baro.temperature = lps22hb::temperature_celsius(report[4], report[5]);
	baro.error_count = static_cast<uint32_t>(perf_event_count(_comms_errors));
	baro.timestamp = hrt_absolute_time();
	_sensor_baro_pub.publish(baro);

	perf_end(_sample_perf);
	return 0;
}

void LPS22HB::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_perf);
	perf_print_counter(_comms_errors);
}

/*
 * Runs the sampling cycle of the barometer. init() resets and identifies the chip, turns its
 * trimming values into coefficients and schedules RunImpl() on a fixed interval. Each run does one
 * half of the work, chosen by _collect_phase: measure() triggers a conversion, and collect() in
 * the next run reads, compensates and publishes it, so samples come 86.4 ms apart. Failed triggers
 * and failed reads share one counter, which each report carries.
 */
#include "BMP280.hpp"

#include <tav_platform_common/log.h>

#include <errno.h>
#include <unistd.h>

BMP280::BMP280(const I2CSPIDriverConfig &config, bmp280::IBMP280 *interface) :
	I2CSPIDriver(config),
	_interface(interface)
{
}

BMP280::~BMP280()
{
	// Give the topic instance back, so that a driver started again takes the same one.
	if (_sensor_baro_pub.advertised()) {
		_sensor_baro_pub.unadvertise();
	}

	perf_free(_sample_perf);
	perf_free(_measure_perf);
	perf_free(_comms_errors);
	delete _interface;
}

int BMP280::init()
{
	// Soft reset, then the identity.
	_interface->set_reg(bmp280::RESET_VALUE, bmp280::REG_RESET);
	usleep(10000);

	// A failed transfer reads as 0, which is not 0x58 either, so a silent bus also ends here.
	if (_interface->get_reg(bmp280::REG_ID) != bmp280::ID) {
		TAV_DEBUG("wrong identity (not 0x%02x)", bmp280::ID);
		return -EIO;
	}

	_interface->set_reg(_curr_ctrl, bmp280::REG_CTRL_MEAS);
	_interface->set_reg(bmp280::CONFIG_IIR16, bmp280::REG_CONFIG);

	const bmp280::Calibration *cal = _interface->get_calibration(bmp280::REG_CALIB);

	if (cal == nullptr) {
		return -EIO;
	}

	// The pointer leads into the interface's own buffer, so the driver keeps a copy.
	_cal = *cal;
	_fcal = bmp280::derive_coefficients(_cal);

	// Trigger at once; the first sample is read one interval later.
	_collect_phase = false;
	ScheduleOnInterval(_measure_interval, 0);
	return 0;
}

void BMP280::RunImpl()
{
	if (_collect_phase) {
		collect();

	} else {
		measure();
	}
}

void BMP280::measure()
{
	// Flipped before the transfer, so the phases keep alternating whatever its result.
	_collect_phase = true;
	perf_begin(_measure_perf);

	// 0x54 | 0x01 is 0x55, CTRL_FORCED: the oversampling bits stay as init() wrote them.
	if (_interface->set_reg(_curr_ctrl | 0x01, bmp280::REG_CTRL_MEAS) != 0) {
		perf_count(_comms_errors);
		perf_cancel(_measure_perf);
		return;
	}

	perf_end(_measure_perf);
}

void BMP280::collect()
{
	_collect_phase = false;
	perf_begin(_sample_perf);
	const hrt_abstime timestamp_sample = hrt_absolute_time();
	const bmp280::Measurement *data = _interface->get_data(bmp280::REG_DATA);

	// A failed read publishes nothing; the next run triggers a new conversion.
	if (data == nullptr) {
		perf_count(_comms_errors);
		perf_cancel(_sample_perf);
		return;
	}

	float temperature = 0.f;
	float pressure = 0.f;
	bmp280::compensate(_fcal, bmp280::raw_temperature(*data), bmp280::raw_pressure(*data), &temperature, &pressure);

	sensor_baro_s report{};
	report.timestamp_sample = timestamp_sample;
	report.device_id = _interface->get_device_id();
	report.pressure = pressure;
	report.temperature = temperature;
	report.error_count = static_cast<uint32_t>(perf_event_count(_comms_errors));
	report.timestamp = hrt_absolute_time();
	_sensor_baro_pub.publish(report);

	perf_end(_sample_perf);
}

void BMP280::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_perf);
	perf_print_counter(_measure_perf);
	perf_print_counter(_comms_errors);
}

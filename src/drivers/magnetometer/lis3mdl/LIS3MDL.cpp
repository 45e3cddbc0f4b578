/*
 * Configures the sensor through a register interface, then samples it from scheduled runs. init()
 * writes the defaults, checks that the range reads back and schedules the first run; after that
 * RunImpl() reads a sample, hands it to _tav_mag and schedules the next run. A failed read goes
 * back through start(), which writes the defaults again and waits one interval. The register
 * interface hides whether the bus is I2C or SPI, and this object deletes it.
 */
#include "LIS3MDL.hpp"

#include <tav_platform_common/log.h>

LIS3MDL::LIS3MDL(const I2CSPIDriverConfig &config, device::Device *interface) :
	I2CSPIDriver(config),
	_interface(interface),
	_tav_mag(interface->get_device_id(), config.rotation)
{
}

LIS3MDL::~LIS3MDL()
{
	perf_free(_comms_errors);
	perf_free(_conf_errors);
	perf_free(_range_errors);
	perf_free(_sample_perf);
	delete _interface;
}

int LIS3MDL::init()
{
	if (reset() != 0) {
		return -1;
	}

	_measure_interval = MEASURE_INTERVAL;
	start();
	return 0;
}

int LIS3MDL::reset()
{
	set_default_register_values();
	return set_range(_range_ga) == 0 ? 0 : -1;
}

int LIS3MDL::set_default_register_values()
{
	write_reg(lis3mdl::REG_CTRL1, lis3mdl::CTRL_REG1_DEFAULT);
	write_reg(lis3mdl::REG_CTRL2, lis3mdl::CTRL_REG2_DEFAULT);
	write_reg(lis3mdl::REG_CTRL3, lis3mdl::CTRL_REG3_DEFAULT);
	write_reg(lis3mdl::REG_CTRL4, lis3mdl::CTRL_REG4_DEFAULT);
	write_reg(lis3mdl::REG_CTRL5, lis3mdl::CTRL_REG5_DEFAULT);
	_cntl_reg1 = lis3mdl::CTRL_REG1_DEFAULT;
	_cntl_reg2 = lis3mdl::CTRL_REG2_DEFAULT;
	_cntl_reg3 = lis3mdl::CTRL_REG3_DEFAULT;
	_cntl_reg4 = lis3mdl::CTRL_REG4_DEFAULT;
	_cntl_reg5 = lis3mdl::CTRL_REG5_DEFAULT;
	return 0;
}

lis3mdl::Range lis3mdl::range_for(float max_ga)
{
	// The bounds are inclusive: 4 gauss still gets range 0, 6 gets range 1, and anything above 12,
	// even 50, ends at 16.
	if (max_ga <= 4.f) {
		return Range{0, 1.f / 6842.f, 4.f};
	}

	if (max_ga <= 8.f) {
		return Range{1, 1.f / 3421.f, 8.f};
	}

	if (max_ga <= 12.f) {
		return Range{2, 1.f / 2281.f, 12.f};
	}

	return Range{3, 1.f / 1711.f, 16.f};
}

int LIS3MDL::set_range(float max_ga)
{
	const lis3mdl::Range range = lis3mdl::range_for(max_ga);
	_range_bits = range.bits;
	_range_ga = range.range_ga;
	_tav_mag.set_scale(range.scale);

	// The range bits sit at 6..5, so range 2 (12 gauss) gives 2 << 5 = 0x40; the other bits are
	// written as 0.
	const uint8_t bits = static_cast<uint8_t>(_range_bits << 5);

	if (write_reg(lis3mdl::REG_CTRL2, bits) != 0) {
		perf_count(_comms_errors);
	}

	uint8_t readback = 0;

	if (read_reg(lis3mdl::REG_CTRL2, readback) != 0) {
		perf_count(_comms_errors);
	}

	_cntl_reg2 = readback;

	if (readback != bits) {
		perf_count(_range_errors);
		return -1;
	}

	return 0;
}

void LIS3MDL::start()
{
	set_default_register_values();
	_continuous_mode_set = false;

	// The first read waits for the first conversion: until then the output
	// registers hold no measurement (zeros after power-on).
	ScheduleDelayed(_measure_interval);
}

void LIS3MDL::RunImpl()
{
	// Nothing before init() set the interval.
	if (_measure_interval == 0) {
		return;
	}

	// start() has already scheduled the next run, so this path returns before the
	// ScheduleDelayed() below.
	if (collect() != 0) {
		perf_count(_comms_errors);
		start();
		return;
	}

	if (measure() != 0) {
		perf_count(_comms_errors);
	}

	ScheduleDelayed(_measure_interval);
}

int LIS3MDL::collect()
{
	perf_begin(_sample_perf);
	const hrt_abstime timestamp_sample = hrt_absolute_time();
	uint8_t axes[6] {};
	uint8_t temperature[2] {};

	if (_interface->read(lis3mdl::REG_OUT_X_L, axes, sizeof(axes)) != 0
	    || _interface->read(lis3mdl::REG_TEMP_OUT_L, temperature, sizeof(temperature)) != 0) {
		perf_cancel(_sample_perf);
		return -1;
	}

	// The low byte comes first and the cast restores the sign: 0xFF, 0xFF is 65535 as an int and
	// -1 as int16_t.
	const int16_t x = static_cast<int16_t>(axes[0] | (axes[1] << 8));
	const int16_t y = static_cast<int16_t>(axes[2] | (axes[3] << 8));
	const int16_t z = static_cast<int16_t>(axes[4] | (axes[5] << 8));
	const int16_t t = static_cast<int16_t>(temperature[0] | (temperature[1] << 8));

	// Error count and temperature are set before update() so that they go with this sample.
	// Temperature has 8 counts per degree around 25: 64 counts give 33 °C.
	_tav_mag.set_error_count(static_cast<uint32_t>(perf_event_count(_comms_errors)));
	_tav_mag.set_temperature(static_cast<float>(t) / 8.f + 25.f);
	_tav_mag.update(timestamp_sample, x, y, z);

	perf_end(_sample_perf);
	return 0;
}

int LIS3MDL::measure()
{
	// The flag limits the mode write to once after each start(); in single mode every run has to
	// request the next conversion.
	if (_mode == CONTINUOUS) {
		if (_continuous_mode_set) {
			return 0;
		}

		_continuous_mode_set = true;
		return write_reg(lis3mdl::REG_CTRL3, lis3mdl::MODE_CONTINUOUS);
	}

	return write_reg(lis3mdl::REG_CTRL3, lis3mdl::MODE_SINGLE);
}

void LIS3MDL::custom_method(const BusCLIArguments &cli)
{
	(void)cli;
	reset();
}

void LIS3MDL::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_perf);
	perf_print_counter(_comms_errors);
	printf("poll interval:  %u\n", _measure_interval);
}

int LIS3MDL::write_reg(uint8_t reg, uint8_t val)
{
	return _interface->write(reg, &val, 1);
}

int LIS3MDL::read_reg(uint8_t reg, uint8_t &val)
{
	return _interface->read(reg, &val, 1);
}

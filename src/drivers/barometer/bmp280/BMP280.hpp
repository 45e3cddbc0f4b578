#pragma once

// Driver of the BMP280 barometer on I2C or SPI. It alternates, every
// 43.2 ms, between triggering one forced conversion and reading it, and
// publishes each compensated sample as sensor_baro.

#include "bmp280.h"

#include <drivers/drv_hrt.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/i2c_spi_buses.h>
#include <uORB/PublicationMulti.hpp>
#include <uORB/topics/sensor_baro.h>

class BMP280 : public I2CSPIDriver<BMP280>
{
public:
	BMP280(const I2CSPIDriverConfig &config, bmp280::IBMP280 *interface);
	~BMP280() override;

	static I2CSPIDriverBase *instantiate(const I2CSPIDriverConfig &config, int runtime_instance);
	static void print_usage();

	int init();
	void RunImpl();
	void print_status() override;

private:
	void measure();
	void collect();

	uORB::PublicationMulti<sensor_baro_s> _sensor_baro_pub{ORB_ID(sensor_baro)};

	bmp280::IBMP280 *_interface;

	static constexpr uint8_t _curr_ctrl{bmp280::CTRL_SLEEP};
	static constexpr uint32_t _measure_interval{43200};   // us

	bool _collect_phase{false};

	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, MODULE_NAME": sample")};
	perf_counter_t _measure_perf{perf_alloc(PC_ELAPSED, MODULE_NAME": measure")};
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, MODULE_NAME": comms errors")};

	bmp280::Calibration _cal{};
	bmp280::Coefficients _fcal{};
};

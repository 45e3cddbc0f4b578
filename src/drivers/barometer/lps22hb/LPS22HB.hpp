#pragma once

// Driver of the LPS22HB barometer on I2C or SPI. Each cycle triggers one
// conversion, reads it 40 ms later and publishes it as sensor_baro.

#include "lps22hb.h"

#include <drivers/drv_hrt.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/i2c_spi_buses.h>
#include <uORB/PublicationMulti.hpp>
#include <uORB/topics/sensor_baro.h>

class LPS22HB : public I2CSPIDriver<LPS22HB>
{
public:
	LPS22HB(const I2CSPIDriverConfig &config, device::Device *interface);
	~LPS22HB() override;

	static I2CSPIDriverBase *instantiate(const I2CSPIDriverConfig &config, int runtime_instance);
	static void print_usage();

	int init();
	void RunImpl();
	void print_status() override;

private:
	static constexpr uint32_t CONVERSION_INTERVAL{40000};   // us, 25 Hz

	int measure();
	int collect();

	uORB::PublicationMulti<sensor_baro_s> _sensor_baro_pub{ORB_ID(sensor_baro)};

	device::Device *_interface;

	bool _collect_phase{false};

	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, MODULE_NAME": read")};
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, MODULE_NAME": comms errors")};
};

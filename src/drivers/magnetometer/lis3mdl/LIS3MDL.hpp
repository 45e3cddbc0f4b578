#pragma once

// Driver of the LIS3MDL magnetometer on I2C or SPI, in continuous
// conversion at 80 Hz: every 12.5 ms it reads the three axes and the
// temperature and publishes them through a TAVMagnetometer.

#include "lis3mdl.h"

#include <drivers/drv_hrt.h>
#include <lib/drivers/magnetometer/TAVMagnetometer.hpp>
#include <perf/perf_counter.h>
#include <tav_platform_common/i2c_spi_buses.h>

enum OPERATING_MODE {
	CONTINUOUS = 0,
	SINGLE
};

class LIS3MDL : public I2CSPIDriver<LIS3MDL>
{
public:
	LIS3MDL(const I2CSPIDriverConfig &config, device::Device *interface);
	~LIS3MDL() override;

	static I2CSPIDriverBase *instantiate(const I2CSPIDriverConfig &config, int runtime_instance);
	static void print_usage();

	void custom_method(const BusCLIArguments &cli) override;

	int init();
	void RunImpl();
	void print_status() override;

	// Defaults, then the range again; -1 when the range does not hold.
	int reset();

	// The smallest range that covers `max_ga` gauss (4, 8, 12 or 16) and
	// its scale; -1 when the chip does not keep it.
	int set_range(float max_ga);

private:
	static constexpr uint32_t MEASURE_INTERVAL{12500};   // us, 80 Hz

	int collect();
	int measure();
	void start();
	int set_default_register_values();
	int write_reg(uint8_t reg, uint8_t val);
	int read_reg(uint8_t reg, uint8_t &val);

	device::Device *_interface;
	TAVMagnetometer _tav_mag;

	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, MODULE_NAME": comms_errors")};
	perf_counter_t _conf_errors{perf_alloc(PC_COUNT, MODULE_NAME": conf_errors")};
	perf_counter_t _range_errors{perf_alloc(PC_COUNT, MODULE_NAME": range_errors")};
	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, MODULE_NAME": read")};

	bool _continuous_mode_set{false};
	OPERATING_MODE _mode{CONTINUOUS};
	unsigned _measure_interval{0};

	float _range_ga{4.f};

	uint8_t _cntl_reg1{lis3mdl::CTRL_REG1_DEFAULT};
	uint8_t _cntl_reg2{lis3mdl::CTRL_REG2_DEFAULT};
	uint8_t _cntl_reg3{lis3mdl::CTRL_REG3_DEFAULT};
	uint8_t _cntl_reg4{lis3mdl::CTRL_REG4_DEFAULT};
	uint8_t _cntl_reg5{lis3mdl::CTRL_REG5_DEFAULT};
	uint8_t _range_bits{0};
};

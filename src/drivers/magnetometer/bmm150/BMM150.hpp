#pragma once

// Driver of the BMM150 magnetometer on I2C: a state machine of soft reset,
// self test, trim read and configuration, then one sample every 50 ms,
// compensated with the chip's trim values and published through a
// TAVMagnetometer. Its configuration registers are checked one by one
// while it runs; anything wrong resets the chip.

#include "bmm150_registers.hpp"

#include <drivers/device/I2C.hpp>
#include <drivers/drv_hrt.h>
#include <lib/drivers/magnetometer/TAVMagnetometer.hpp>
#include <perf/perf_counter.h>
#include <tav_platform_common/i2c_spi_buses.h>

using namespace bmm150;

class BMM150 : public device::I2C, public I2CSPIDriver<BMM150>
{
public:
	explicit BMM150(const I2CSPIDriverConfig &config);
	~BMM150() override;

	static void print_usage();

	void RunImpl();

	int init() override;
	void print_status() override;

	struct trim_registers {
		int8_t dig_x1;
		int8_t dig_y1;
		int8_t dig_x2;
		int8_t dig_y2;
		uint16_t dig_z1;
		int16_t dig_z2;
		int16_t dig_z3;
		int16_t dig_z4;
		uint8_t dig_xy1;
		int8_t dig_xy2;
		uint16_t dig_xyz1;
	};

	// Raw counts and Hall resistance to micro tesla with the trim values.
	static float compensate_x(const trim_registers &t, int16_t x, uint16_t rhall);
	static float compensate_y(const trim_registers &t, int16_t y, uint16_t rhall);
	static float compensate_z(const trim_registers &t, int16_t z, uint16_t rhall);

private:
	struct register_config_t {
		Register reg;
		uint8_t set_bits{0};
		uint8_t clear_bits{0};
	};

	int probe() override;

	bool Reset();

	bool Configure();
	bool ReadTrim();
	bool RegisterCheck(const register_config_t &reg_cfg);

	uint8_t RegisterRead(Register reg);
	void RegisterWrite(Register reg, uint8_t value);
	void RegisterSetAndClearBits(Register reg, uint8_t setbits, uint8_t clearbits);
	void RegisterSetBits(Register reg, uint8_t setbits) { RegisterSetAndClearBits(reg, setbits, 0); }

	trim_registers _trim_data{};

	TAVMagnetometer _tav_mag;

	perf_counter_t _bad_register_perf{perf_alloc(PC_COUNT, MODULE_NAME": bad register")};
	perf_counter_t _bad_transfer_perf{perf_alloc(PC_COUNT, MODULE_NAME": bad transfer")};
	perf_counter_t _reset_perf{perf_alloc(PC_COUNT, MODULE_NAME": reset")};
	perf_counter_t _overflow_perf{perf_alloc(PC_COUNT, MODULE_NAME": overflow")};
	perf_counter_t _self_test_failed_perf{perf_alloc(PC_COUNT, MODULE_NAME": self test failed")};

	hrt_abstime _reset_timestamp{0};
	hrt_abstime _last_config_check_timestamp{0};
	int _failure_count{0};

	enum class STATE : uint8_t {
		RESET,
		WAIT_FOR_RESET,
		SELF_TEST_CHECK,
		READ_TRIM,
		CONFIGURE,
		READ,
	} _state{STATE::RESET};

	uint8_t _checked_register{0};
	static constexpr uint8_t size_register_cfg{4};
	register_config_t _register_cfg[size_register_cfg] {
		// Register               | Set bits, Clear bits
		{ Register::POWER_CONTROL, POWER_CONTROL_POWER, POWER_CONTROL_SOFT_RESET },
		{ Register::OP_MODE,       0x28, 0x17 },   // 20 Hz data rate, normal mode
		{ Register::REPXY,         0x17, 0xE8 },
		{ Register::REPZ,          0x52, 0xAD },
	};
};

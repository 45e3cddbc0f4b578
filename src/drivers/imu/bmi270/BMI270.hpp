#pragma once

// Driver of the BMI270 six-axis inertial sensor on an SPI bus.
//
// After every reset the chip needs its configuration image before it
// samples; it then fills its FIFO with combined gyroscope and accelerometer
// frames at 1600 Hz, which the driver reads in batches, on the data-ready
// interrupt or on a timer, and hands to its gyroscope and accelerometer
// publishers. One configuration register is checked every 100 ms; a wrong
// one is counted, persistent read failures reset the chip.

#include "bmi270_registers.hpp"

#include <drivers/device/SPI.hpp>
#include <drivers/drv_hrt.h>
#include <lib/drivers/accelerometer/TAVAccelerometer.hpp>
#include <lib/drivers/gyroscope/TAVGyroscope.hpp>
#include <perf/perf_counter.h>
#include <tav_platform_common/atomic.h>
#include <tav_platform_common/i2c_spi_buses.h>

#include <stdint.h>

using namespace Bosch_BMI270;

// The chip maker's configuration image, preceded by the CONFIG2 address:
// sent as one SPI write.
extern const uint8_t maximum_fifo_config_file[329];

class BMI270 : public device::SPI, public I2CSPIDriver<BMI270>
{
public:
	explicit BMI270(const I2CSPIDriverConfig &config);
	~BMI270() override;

	static void print_usage();

	void RunImpl();

	int init() override;
	void print_status() override;

private:
	void exit_and_cleanup() override;

	static constexpr uint32_t RATE{1600};                        // Hz
	static constexpr hrt_abstime FIFO_SAMPLE_DT{1000000 / RATE};   // 625 us
	static constexpr int32_t FIFO_MAX_SAMPLES{32};

	// FIFO_CONFIG_1 as configured, and the frame one sample takes in it.
	static constexpr uint8_t FIFO_CONFIG_1_BITS{Gyr_en | Acc_en | BIT4_ALWAYS};
	static constexpr size_t FIFO_FRAME_SIZE{FIFO::sample_frame_size(FIFO_CONFIG_1_BITS)};

	// Command, dummy byte, then room for the largest batch.
	struct FIFOTransferBuffer {
		uint8_t cmd{static_cast<uint8_t>(static_cast<uint8_t>(Register::FIFO_DATA) | DIR_READ)};
		uint8_t dummy{0};
		uint8_t data[FIFO_MAX_SAMPLES * FIFO_FRAME_SIZE] {};
	};

	struct register_config_t {
		Register reg;
		uint8_t set_bits{0};
		uint8_t clear_bits{0};
	};

	int probe() override;

	bool Reset();

	bool Configure();
	void ConfigureAccel();
	void ConfigureSampleRate(int sample_rate);
	void ConfigureFIFOWatermark(uint8_t samples);

	static int DataReadyInterruptCallback(int irq, void *context, void *arg);
	void DataReady();
	bool DataReadyInterruptConfigure();
	bool DataReadyInterruptDisable();

	bool RegisterCheck(const register_config_t &reg_cfg);
	uint8_t RegisterRead(Register reg);
	void RegisterWrite(Register reg, uint8_t value);
	void RegisterSetAndClearBits(Register reg, uint8_t setbits, uint8_t clearbits);

	void CheckErrorRegister();

	// FIFO length in bytes; 0 after a failed transfer.
	uint16_t FIFOReadCount();
	bool FIFORead(const hrt_abstime &timestamp_sample, uint8_t samples);
	void FIFOReset();

	void UpdateTemperature();

	// Communication errors so far, for the published records.
	uint32_t ErrorCount() const;

	hrt_abstime _temperature_update_timestamp{0};

	const uint32_t _drdy_gpio;

	TAVAccelerometer _tav_accel;
	TAVGyroscope _tav_gyro;

	perf_counter_t _bad_register_perf{perf_alloc(PC_COUNT, "bmi270: bad register")};
	perf_counter_t _bad_transfer_perf{perf_alloc(PC_COUNT, "bmi270: bad transfer")};
	perf_counter_t _fifo_empty_perf{perf_alloc(PC_COUNT, "bmi270: FIFO empty")};
	perf_counter_t _fifo_overflow_perf{perf_alloc(PC_COUNT, "bmi270: FIFO overflow")};
	perf_counter_t _fifo_reset_perf{perf_alloc(PC_COUNT, "bmi270: FIFO reset")};
	perf_counter_t _drdy_missed_perf{nullptr};

	hrt_abstime _reset_timestamp{0};
	hrt_abstime _last_config_check_timestamp{0};
	int _failure_count{0};

	tav::atomic<hrt_abstime> _drdy_timestamp_sample{0};
	bool _data_ready_interrupt_enabled{false};

	enum class STATE : uint8_t {
		WAIT_FOR_RESET = 0,
		RESET = 1,
		MICROCODE_LOAD = 2,
		CONFIGURE = 3,
		FIFO_READ = 4,
	} _state{STATE::RESET};

	uint16_t _fifo_empty_interval_us{1250};
	int32_t _fifo_gyro_samples{2};

	FIFOTransferBuffer _buffer{};

	uint8_t _checked_register{0};
	static constexpr uint8_t size_register_cfg{11};
	register_config_t _register_cfg[size_register_cfg] {
		// Register                     | Set bits, Clear bits
		{ Register::PWR_CONF,           0, acc_pwr_save },
		{ Register::PWR_CTRL,           gyr_en | accel_en | temp_en, 0 },
		{ Register::ACC_CONF,           acc_bwp_Normal | acc_odr_1600, 0x03 },
		{ Register::GYR_CONF,           gyr_flt_hp | gyr_noise_hp | gyr_flt_mode_normal | gyr_odr_1k6, 0x13 },
		{ Register::ACC_RANGE,          acc_range_16g, 0 },
		{ Register::FIFO_WTM_0,         0, 0 },   // watermark low byte (ConfigureFIFOWatermark)
		{ Register::FIFO_WTM_1,         0, 0 },   // watermark high byte
		{ Register::FIFO_CONFIG_0,      BIT1_ALWAYS | FIFO_mode, 0 },
		{ Register::FIFO_CONFIG_1,      FIFO_CONFIG_1_BITS, 0 },
		{ Register::INT1_IO_CTRL,       int1_out, 0 },
		{ Register::INT_MAP_DATA,       int1_fwm, 0 },
	};
};

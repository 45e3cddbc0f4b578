#pragma once

// Driver of the ICM-42688-P six-axis inertial sensor (and, with option 6,
// the ICM-42686-P with twice the ranges) on an SPI bus.
//
// The chip samples both sensors at 8 kHz into its FIFO; the driver reads one
// batch of 20-byte packets per cycle, on the chip's data-ready interrupt at
// the FIFO watermark or on a timer, and hands each batch to its gyroscope
// and accelerometer publishers. It checks its configuration registers all
// the time and resets the chip whenever something looks wrong.

#include "icm42688p_registers.hpp"

#include <drivers/device/SPI.hpp>
#include <drivers/drv_hrt.h>
#include <lib/drivers/accelerometer/TAVAccelerometer.hpp>
#include <lib/drivers/gyroscope/TAVGyroscope.hpp>
#include <perf/perf_counter.h>
#include <tav_platform_common/atomic.h>
#include <tav_platform_common/i2c_spi_buses.h>

#include <stdint.h>

using namespace icm42688p;

class ICM42688P : public device::SPI, public I2CSPIDriver<ICM42688P>
{
public:
	explicit ICM42688P(const I2CSPIDriverConfig &config);
	~ICM42688P() override;

	static void print_usage();

	void RunImpl();

	int init() override;
	void print_status() override;

private:
	void exit_and_cleanup() override;

	// Sensor configuration
	static constexpr float FIFO_SAMPLE_DT{1e6f / 8000.f};   // 125 us

	static constexpr int32_t GYRO_RATE{8000};    // Hz
	static constexpr int32_t ACCEL_RATE{8000};   // Hz

	// Microseconds per count of a packet's time stamp.
	static constexpr float FIFO_TIMESTAMP_SCALING{17.066668f};

	// The most packets one transfer takes.
	static constexpr int32_t FIFO_MAX_SAMPLES{32};

	// Status, count, then the packets of one batch in one transfer.
	struct FIFOTransferBuffer {
		uint8_t cmd{static_cast<uint8_t>(static_cast<uint8_t>(Register::BANK_0::INT_STATUS) | DIR_READ)};
		uint8_t INT_STATUS{0};
		uint8_t FIFO_COUNTH{0};
		uint8_t FIFO_COUNTL{0};
		FIFO::DATA f[FIFO_MAX_SAMPLES] {};
	};
	static_assert(sizeof(FIFOTransferBuffer) == (4 + FIFO_MAX_SAMPLES * sizeof(FIFO::DATA)),
		      "the transfer buffer must hold status, count and 32 packets");

	struct register_bank0_config_t {
		Register::BANK_0 reg;
		uint8_t set_bits{0};
		uint8_t clear_bits{0};
	};

	struct register_bank1_config_t {
		Register::BANK_1 reg;
		uint8_t set_bits{0};
		uint8_t clear_bits{0};
	};

	struct register_bank2_config_t {
		Register::BANK_2 reg;
		uint8_t set_bits{0};
		uint8_t clear_bits{0};
	};

	int probe() override;

	bool Reset();

	bool Configure();
	void ConfigureSampleRate(int sample_rate);
	void ConfigureFIFOWatermark(uint8_t samples);
	void ConfigureCLKIN();

	void SelectRegisterBank(enum REG_BANK_SEL_BIT bank, bool force = false);
	void SelectRegisterBank(Register::BANK_0) { SelectRegisterBank(REG_BANK_SEL_BIT::BANK_SEL_0); }
	void SelectRegisterBank(Register::BANK_1) { SelectRegisterBank(REG_BANK_SEL_BIT::BANK_SEL_1); }
	void SelectRegisterBank(Register::BANK_2) { SelectRegisterBank(REG_BANK_SEL_BIT::BANK_SEL_2); }

	static int DataReadyInterruptCallback(int irq, void *context, void *arg);
	void DataReady();
	bool DataReadyInterruptConfigure();
	bool DataReadyInterruptDisable();

	template <typename T> bool RegisterCheck(const T &reg_cfg);
	template <typename T> uint8_t RegisterRead(T reg);
	template <typename T> void RegisterWrite(T reg, uint8_t value);
	template <typename T> void RegisterSetAndClearBits(T reg, uint8_t setbits, uint8_t clearbits);
	template <typename T> void RegisterSetBits(T reg, uint8_t setbits) { RegisterSetAndClearBits(reg, setbits, 0); }
	template <typename T> void RegisterClearBits(T reg, uint8_t clearbits) { RegisterSetAndClearBits(reg, 0, clearbits); }

	// FIFO count in bytes; 0 after a failed transfer.
	uint16_t FIFOReadCount();
	bool FIFORead(const hrt_abstime &timestamp_sample, uint8_t samples);
	void FIFOReset();

	// Whether packet `fifo` is a complete sample of both sensors.
	static bool PacketValid(const FIFO::DATA &fifo);

	void ProcessAccel(const hrt_abstime &timestamp_sample, const FIFO::DATA fifo[], const uint8_t samples);
	void ProcessGyro(const hrt_abstime &timestamp_sample, const FIFO::DATA fifo[], const uint8_t samples);
	bool ProcessTemperature(const FIFO::DATA fifo[], const uint8_t samples);

	// Microseconds between the last two samples, from the last packet's time stamp.
	float SampleInterval(const FIFO::DATA &last) const;

	// Communication errors so far, for the published records.
	uint32_t ErrorCount() const;

	const uint32_t _drdy_gpio;

	TAVAccelerometer _tav_accel;
	TAVGyroscope _tav_gyro;

	perf_counter_t _bad_register_perf{perf_alloc(PC_COUNT, "icm42688p: bad register")};
	perf_counter_t _bad_transfer_perf{perf_alloc(PC_COUNT, "icm42688p: bad transfer")};
	perf_counter_t _fifo_empty_perf{perf_alloc(PC_COUNT, "icm42688p: FIFO empty")};
	perf_counter_t _fifo_overflow_perf{perf_alloc(PC_COUNT, "icm42688p: FIFO overflow")};
	perf_counter_t _fifo_reset_perf{perf_alloc(PC_COUNT, "icm42688p: FIFO reset")};
	perf_counter_t _drdy_missed_perf{nullptr};

	hrt_abstime _reset_timestamp{0};
	hrt_abstime _last_config_check_timestamp{0};
	int _failure_count{0};

	bool _enable_clock_input{false};
	float _input_clock_freq{0.f};

	enum REG_BANK_SEL_BIT _last_register_bank {REG_BANK_SEL_BIT::BANK_SEL_0};

	tav::atomic<hrt_abstime> _drdy_timestamp_sample{0};
	bool _data_ready_interrupt_enabled{false};

	enum class STATE : uint8_t {
		RESET,
		WAIT_FOR_RESET,
		CONFIGURE,
		FIFO_RESET,
		FIFO_READ,
	} _state{STATE::RESET};

	uint16_t _fifo_empty_interval_us{1250};   // 1250 us / 800 Hz transfer interval
	int32_t _fifo_gyro_samples{static_cast<int32_t>(_fifo_empty_interval_us / (1000000 / GYRO_RATE))};

	FIFOTransferBuffer _buffer{};

	uint8_t _checked_register_bank0{0};
	static constexpr uint8_t size_register_bank0_cfg{16};
	register_bank0_config_t _register_bank0_cfg[size_register_bank0_cfg] {
		// Register                               | Set bits, Clear bits
		{ Register::BANK_0::INT_CONFIG,           INT_CONFIG_INT1_MODE | INT_CONFIG_INT1_DRIVE_CIRCUIT, INT_CONFIG_INT1_POLARITY },
		{ Register::BANK_0::FIFO_CONFIG,          FIFO_CONFIG_STOP_ON_FULL, 0 },
		{ Register::BANK_0::INTF_CONFIG1,         0, 0 },   // INTF_CONFIG1_RTC_MODE with clock input
		{ Register::BANK_0::PWR_MGMT0,            PWR_MGMT0_GYRO_ACCEL_LN, 0 },
		{ Register::BANK_0::GYRO_CONFIG0,         0x03, 0x0C },   // 2000 deg/s, 8 kHz
		{ Register::BANK_0::ACCEL_CONFIG0,        0x03, 0x0C },   // 16 g, 8 kHz
		{ Register::BANK_0::GYRO_CONFIG1,         0, 0x0C },
		{ Register::BANK_0::GYRO_ACCEL_CONFIG0,   0, 0xFF },
		{ Register::BANK_0::ACCEL_CONFIG1,        0, 0x18 },
		{ Register::BANK_0::TMST_CONFIG,          0x1D, 0x02 },
		{ Register::BANK_0::FIFO_CONFIG1,         0x37, 0x08 },   // accel, gyro, temperature, 20-bit, partial reads
		{ Register::BANK_0::FIFO_CONFIG2,         0, 0 },         // watermark, bits 7..0 (ConfigureFIFOWatermark)
		{ Register::BANK_0::FIFO_CONFIG3,         0, 0 },         // watermark, bits 11..8
		{ Register::BANK_0::INT_CONFIG0,          0x08, 0 },
		{ Register::BANK_0::INT_CONFIG1,          0, 0x10 },
		{ Register::BANK_0::INT_SOURCE0,          0x04, 0 },      // FIFO threshold to INT1
	};

	uint8_t _checked_register_bank1{0};
	static constexpr uint8_t size_register_bank1_cfg{5};
	register_bank1_config_t _register_bank1_cfg[size_register_bank1_cfg] {
		// Register                               | Set bits, Clear bits
		{ Register::BANK_1::GYRO_CONFIG_STATIC2,  0, 0x03 },
		{ Register::BANK_1::GYRO_CONFIG_STATIC3,  0x0D, 0x32 },
		{ Register::BANK_1::GYRO_CONFIG_STATIC4,  0xAA, 0x55 },
		{ Register::BANK_1::GYRO_CONFIG_STATIC5,  0x80, 0x7F },
		{ Register::BANK_1::INTF_CONFIG5,         0, 0 },   // pin 9 as clock input with clock input
	};

	uint8_t _checked_register_bank2{0};
	static constexpr uint8_t size_register_bank2_cfg{3};
	register_bank2_config_t _register_bank2_cfg[size_register_bank2_cfg] {
		// Register                               | Set bits, Clear bits
		{ Register::BANK_2::ACCEL_CONFIG_STATIC2, 0x1A, 0x65 },
		{ Register::BANK_2::ACCEL_CONFIG_STATIC3, 0xAA, 0x55 },
		{ Register::BANK_2::ACCEL_CONFIG_STATIC4, 0x80, 0x7F },
	};

	bool isICM686{false};
};

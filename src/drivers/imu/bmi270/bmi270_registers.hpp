#pragma once

// Registers, bits, FIFO frames and constants of the BMI270 as its SPI
// driver uses them.

#include <stddef.h>
#include <stdint.h>

namespace Bosch_BMI270
{

static constexpr uint32_t SPI_SPEED = 10 * 1000 * 1000;   // Hz, the chip's maximum
static constexpr uint8_t DIR_READ = 0x80;

static constexpr uint8_t chip_id = 0x24;
static constexpr uint8_t DEVTYPE_BMI270 = 0x37;

enum class Register : uint8_t {
	CHIP_ID         = 0x00,
	ERR_REG         = 0x02,
	INTERNAL_STATUS = 0x21,
	TEMP_MSB        = 0x22,   // with TEMP_LSB one little-endian int16 from here
	TEMP_LSB        = 0x23,
	FIFO_LENGTH_0   = 0x24,
	FIFO_LENGTH_1   = 0x25,
	FIFO_DATA       = 0x26,
	ACC_CONF        = 0x40,
	ACC_RANGE       = 0x41,
	GYR_CONF        = 0x42,
	FIFO_WTM_0      = 0x46,
	FIFO_WTM_1      = 0x47,
	FIFO_CONFIG_0   = 0x48,
	FIFO_CONFIG_1   = 0x49,
	INT1_IO_CTRL    = 0x53,
	INT_MAP_DATA    = 0x58,
	CONFIG1         = 0x59,   // configuration-load control
	CONFIG2         = 0x5E,   // configuration data port
	PWR_CONF        = 0x7C,
	PWR_CTRL        = 0x7D,
	CMD             = 0x7E,
};

// ERR_REG
static constexpr uint8_t ERR_REG_FATAL = 0x01;
static constexpr uint8_t ERR_REG_FIFO = 0x40;

// INTERNAL_STATUS
static constexpr uint8_t INTERNAL_STATUS_INIT_OK = 0x01;

// PWR_CONF
static constexpr uint8_t acc_pwr_save = 0x03;

// PWR_CTRL
static constexpr uint8_t gyr_en = 0x02;
static constexpr uint8_t accel_en = 0x04;
static constexpr uint8_t temp_en = 0x08;

// ACC_CONF
static constexpr uint8_t acc_bwp_Normal = 0xA0;
static constexpr uint8_t acc_odr_1600 = 0x0C;

// GYR_CONF
static constexpr uint8_t gyr_flt_hp = 0x80;
static constexpr uint8_t gyr_noise_hp = 0x40;
static constexpr uint8_t gyr_flt_mode_normal = 0x20;
static constexpr uint8_t gyr_odr_1k6 = 0x0C;

// ACC_RANGE
static constexpr uint8_t acc_range_16g = 0x03;

// FIFO_CONFIG_0
static constexpr uint8_t BIT1_ALWAYS = 0x02;
static constexpr uint8_t FIFO_mode = 0x01;   // stop when full

// FIFO_CONFIG_1
static constexpr uint8_t Gyr_en = 0x80;
static constexpr uint8_t Acc_en = 0x40;
static constexpr uint8_t BIT4_ALWAYS = 0x10;   // header mode

// INT1_IO_CTRL
static constexpr uint8_t int1_out = 0x08;

// INT_MAP_DATA
static constexpr uint8_t int1_fwm = 0x02;

// CMD
static constexpr uint8_t softreset = 0xB6;
static constexpr uint8_t fifo_flush = 0xB0;

namespace FIFO
{

static constexpr uint16_t SIZE = 1024;   // lengths from here on mean an overflow

// Frame headers of header mode.
enum header : uint8_t {
	sensor_gyro_accel_frame = 0x8C,
	sensor_gyro_frame       = 0x88,
	sensor_accel_frame      = 0x84,
	sensor_time_frame       = 0x44,
	skip_frame              = 0x40,
	FIFO_input_config_frame = 0x48,
	sample_drop_frame       = 0x50,
};

// One sensor's sample in a frame.
struct Data {
	uint8_t x_lsb;
	uint8_t x_msb;
	uint8_t y_lsb;
	uint8_t y_msb;
	uint8_t z_lsb;
	uint8_t z_msb;
};
static_assert(sizeof(Data) == 6, "a sensor sample is 6 bytes");

// Bytes of the frame that starts with `h`, header included; any other byte
// stands alone.
constexpr size_t frame_size(uint8_t h)
{
	switch (h) {
	case sensor_gyro_accel_frame: return 1 + 2 * sizeof(Data);

	case sensor_gyro_frame:
	case sensor_accel_frame: return 1 + sizeof(Data);

	case sensor_time_frame: return 4;

	case skip_frame:
	case FIFO_input_config_frame:
	case sample_drop_frame: return 2;

	default: return 1;
	}
}

// The frame of one sample in the header mode FIFO_CONFIG_1 selects.
constexpr size_t sample_frame_size(uint8_t fifo_config_1)
{
	const bool gyro = (fifo_config_1 & Gyr_en) != 0;
	const bool accel = (fifo_config_1 & Acc_en) != 0;
	return (gyro && accel) ? frame_size(sensor_gyro_accel_frame)
	       : ((gyro || accel) ? frame_size(sensor_gyro_frame) : 0);
}

} // namespace FIFO

} // namespace Bosch_BMI270

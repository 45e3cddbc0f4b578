#pragma once

// Registers, bits, packet layout and constants of the ICM-42688-P (and the
// ICM-42686-P) as its SPI driver uses them.

#include <stddef.h>
#include <stdint.h>

namespace icm42688p
{

static constexpr uint32_t SPI_SPEED = 24 * 1000 * 1000;   // Hz, the chip's maximum
static constexpr uint8_t DIR_READ = 0x80;

static constexpr uint8_t WHOAMI = 0x47;
static constexpr uint8_t WHOAMI_ICM42686P = 0x44;

// Device types of the packed device id.
static constexpr uint8_t DEVTYPE_ICM42688P = 0x26;
static constexpr uint8_t DEVTYPE_ICM42686P = 0x2D;

static constexpr float TEMPERATURE_SENSITIVITY = 132.48f;   // LSB per degree C
static constexpr float TEMPERATURE_OFFSET = 25.f;           // degrees C at 0 LSB

namespace Register
{

// Bank selection register, present in every bank.
static constexpr uint8_t REG_BANK_SEL = 0x76;

enum class BANK_0 : uint8_t {
	DEVICE_CONFIG      = 0x11,
	INT_CONFIG         = 0x14,
	FIFO_CONFIG        = 0x16,
	INT_STATUS         = 0x2D,
	FIFO_COUNTH        = 0x2E,
	FIFO_COUNTL        = 0x2F,
	FIFO_DATA          = 0x30,
	SIGNAL_PATH_RESET  = 0x4B,
	INTF_CONFIG1       = 0x4D,
	PWR_MGMT0          = 0x4E,
	GYRO_CONFIG0       = 0x4F,
	ACCEL_CONFIG0      = 0x50,
	GYRO_CONFIG1       = 0x51,
	GYRO_ACCEL_CONFIG0 = 0x52,
	ACCEL_CONFIG1      = 0x53,
	TMST_CONFIG        = 0x54,
	FIFO_CONFIG1       = 0x5F,
	FIFO_CONFIG2       = 0x60,
	FIFO_CONFIG3       = 0x61,
	INT_CONFIG0        = 0x63,
	INT_CONFIG1        = 0x64,
	INT_SOURCE0        = 0x65,
	WHO_AM_I           = 0x75,
	REG_BANK_SEL       = Register::REG_BANK_SEL,
};

enum class BANK_1 : uint8_t {
	GYRO_CONFIG_STATIC2 = 0x0B,
	GYRO_CONFIG_STATIC3 = 0x0C,
	GYRO_CONFIG_STATIC4 = 0x0D,
	GYRO_CONFIG_STATIC5 = 0x0E,
	INTF_CONFIG5        = 0x7B,
	REG_BANK_SEL        = Register::REG_BANK_SEL,
};

enum class BANK_2 : uint8_t {
	ACCEL_CONFIG_STATIC2 = 0x03,
	ACCEL_CONFIG_STATIC3 = 0x04,
	ACCEL_CONFIG_STATIC4 = 0x05,
	REG_BANK_SEL         = Register::REG_BANK_SEL,
};

} // namespace Register

// REG_BANK_SEL values.
enum REG_BANK_SEL_BIT : uint8_t {
	BANK_SEL_0 = 0,
	BANK_SEL_1 = 1,
	BANK_SEL_2 = 2,
	BANK_SEL_3 = 3,
	BANK_SEL_4 = 4,
};

// DEVICE_CONFIG
static constexpr uint8_t DEVICE_CONFIG_SOFT_RESET = 0x01;

// INT_CONFIG: INT1 latched, push-pull, active high.
static constexpr uint8_t INT_CONFIG_INT1_MODE = 0x04;
static constexpr uint8_t INT_CONFIG_INT1_DRIVE_CIRCUIT = 0x02;
static constexpr uint8_t INT_CONFIG_INT1_POLARITY = 0x01;

// FIFO_CONFIG: stop-on-full mode.
static constexpr uint8_t FIFO_CONFIG_STOP_ON_FULL = 0xC0;

// INT_STATUS
static constexpr uint8_t INT_STATUS_RESET_DONE_INT = 0x10;
static constexpr uint8_t INT_STATUS_DATA_RDY_INT = 0x08;
static constexpr uint8_t INT_STATUS_FIFO_THS_INT = 0x04;
static constexpr uint8_t INT_STATUS_FIFO_FULL_INT = 0x02;

// SIGNAL_PATH_RESET
static constexpr uint8_t SIGNAL_PATH_RESET_FIFO_FLUSH = 0x02;

// INTF_CONFIG1: RTC clock input on pin 9.
static constexpr uint8_t INTF_CONFIG1_RTC_MODE = 0x04;

// PWR_MGMT0: gyroscope and accelerometer in low-noise mode.
static constexpr uint8_t PWR_MGMT0_GYRO_ACCEL_LN = 0x0F;

// INTF_CONFIG5: pin 9 as clock input (PIN9_FUNCTION = 0b10).
static constexpr uint8_t INTF_CONFIG5_PIN9_CLKIN_SET = 0x04;
static constexpr uint8_t INTF_CONFIG5_PIN9_CLKIN_CLEAR = 0x02;

namespace FIFO
{

static constexpr size_t SIZE = 2048;

// One high-resolution packet: header, accel, gyro, temperature, time stamp
// and the low four bits of the 20-bit values.
struct DATA {
	uint8_t FIFO_Header;
	uint8_t ACCEL_DATA_X1;   // bits 19..12 (also the high byte of the 16-bit value)
	uint8_t ACCEL_DATA_X0;   // bits 11..4
	uint8_t ACCEL_DATA_Y1;
	uint8_t ACCEL_DATA_Y0;
	uint8_t ACCEL_DATA_Z1;
	uint8_t ACCEL_DATA_Z0;
	uint8_t GYRO_DATA_X1;
	uint8_t GYRO_DATA_X0;
	uint8_t GYRO_DATA_Y1;
	uint8_t GYRO_DATA_Y0;
	uint8_t GYRO_DATA_Z1;
	uint8_t GYRO_DATA_Z0;
	uint8_t TEMP_DATA1;
	uint8_t TEMP_DATA0;
	uint8_t TimeStamp_h;
	uint8_t TimeStamp_l;
	uint8_t Ext_Accel_X_Gyro_X;
	uint8_t Ext_Accel_Y_Gyro_Y;
	uint8_t Ext_Accel_Z_Gyro_Z;
};
static_assert(sizeof(DATA) == 20, "a FIFO packet is 20 bytes");

// FIFO_Header bits.
enum FIFO_HEADER_BIT : uint8_t {
	HEADER_MSG             = 0x80,   // the FIFO is empty
	HEADER_ACCEL           = 0x40,
	HEADER_GYRO            = 0x20,
	HEADER_20              = 0x10,   // 20-bit data
	HEADER_TIMESTAMP_FSYNC = 0x0C,   // 0b10: time stamp of the sample
	HEADER_ODR_ACCEL       = 0x02,
	HEADER_ODR_GYRO        = 0x01,
};

static constexpr uint8_t HEADER_TIMESTAMP = 0x08;

} // namespace FIFO

} // namespace icm42688p

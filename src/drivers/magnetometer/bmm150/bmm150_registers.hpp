#pragma once

// Registers, bits and constants of the BMM150 magnetometer as its I2C
// driver uses them.

#include <stdint.h>

namespace bmm150
{

static constexpr uint32_t I2C_SPEED = 400 * 1000;
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x10;
static constexpr uint8_t DEVTYPE = 0x43;

static constexpr uint8_t chip_identification = 0x32;

enum class Register : uint8_t {
	CHIP_ID       = 0x40,
	DATAX_LSB     = 0x42,
	DATAX_MSB     = 0x43,
	DATAY_LSB     = 0x44,
	DATAY_MSB     = 0x45,
	DATAZ_LSB     = 0x46,
	DATAZ_MSB     = 0x47,
	RHALL_LSB     = 0x48,
	RHALL_MSB     = 0x49,
	STATUS        = 0x4A,
	POWER_CONTROL = 0x4B,
	OP_MODE       = 0x4C,
	REPXY         = 0x51,
	REPZ          = 0x52,
	DIG_X1        = 0x5D,
	DIG_Z4_LSB    = 0x62,
	DIG_Z2_LSB    = 0x68,
};

// STATUS
static constexpr uint8_t STATUS_OVERFLOW = 0x40;

// POWER_CONTROL
static constexpr uint8_t POWER_CONTROL_SOFT_RESET = 0x82;
static constexpr uint8_t POWER_CONTROL_POWER = 0x01;

// OP_MODE
static constexpr uint8_t OP_MODE_DATA_RATE = 0x38;
static constexpr uint8_t OP_MODE_SLEEP = 0x06;
static constexpr uint8_t OP_MODE_SELF_TEST = 0x01;

// Overflow values of the raw axes.
static constexpr int16_t OVERFLOW_XY = -4096;
static constexpr int16_t OVERFLOW_Z = -16384;

} // namespace bmm150

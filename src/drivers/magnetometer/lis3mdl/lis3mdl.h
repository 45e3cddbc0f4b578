#pragma once

// The LIS3MDL magnetometer: registers and the bus interfaces on I2C and SPI.

#include <drivers/device/Device.hpp>

#include <stdint.h>

namespace lis3mdl
{

static constexpr uint8_t DEVTYPE = 0x05;
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x1E;
static constexpr uint32_t I2C_SPEED = 400 * 1000;
static constexpr uint32_t SPI_SPEED = 11 * 1000 * 1000;

static constexpr uint8_t REG_WHO_AM_I = 0x0F;
static constexpr uint8_t WHO_AM_I_ID = 0x3D;
static constexpr uint8_t REG_CTRL1 = 0x20;
static constexpr uint8_t REG_CTRL2 = 0x21;
static constexpr uint8_t REG_CTRL3 = 0x22;
static constexpr uint8_t REG_CTRL4 = 0x23;
static constexpr uint8_t REG_CTRL5 = 0x24;
static constexpr uint8_t REG_OUT_X_L = 0x28;
static constexpr uint8_t REG_TEMP_OUT_L = 0x2E;

static constexpr uint8_t CTRL_REG1_DEFAULT = 0xFC;   // temperature on, ultra-high performance, 80 Hz
static constexpr uint8_t CTRL_REG2_DEFAULT = 0x00;
static constexpr uint8_t CTRL_REG3_DEFAULT = 0x00;   // continuous conversion
static constexpr uint8_t CTRL_REG4_DEFAULT = 0x0C;   // z ultra-high performance
static constexpr uint8_t CTRL_REG5_DEFAULT = 0x00;

static constexpr uint8_t MODE_CONTINUOUS = 0x00;
static constexpr uint8_t MODE_SINGLE = 0x01;


// The smallest of the chip's ranges (4, 8, 12, 16 gauss) that covers a
// requested one, with its CTRL_REG2 range bits (6..5) and scale.
struct Range {
	uint8_t bits;
	float scale;      // gauss per count
	float range_ga;
};
Range range_for(float max_ga);

device::Device *make_i2c_interface(int bus, int bus_frequency, uint8_t address);
device::Device *make_spi_interface(int bus, uint32_t devid, int bus_frequency, int spi_mode);

} // namespace lis3mdl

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

static constexpr uint8_t ADDR_WHO_AM_I = 0x0F;
static constexpr uint8_t ID_WHO_AM_I = 0x3D;
static constexpr uint8_t ADDR_CTRL_REG1 = 0x20;
static constexpr uint8_t ADDR_CTRL_REG2 = 0x21;
static constexpr uint8_t ADDR_CTRL_REG3 = 0x22;
static constexpr uint8_t ADDR_CTRL_REG4 = 0x23;
static constexpr uint8_t ADDR_CTRL_REG5 = 0x24;
static constexpr uint8_t ADDR_OUT_X_L = 0x28;
static constexpr uint8_t ADDR_TEMP_OUT_L = 0x2E;

static constexpr uint8_t CNTL_REG1_DEFAULT = 0xFC;   // temperature on, ultra-high performance, 80 Hz
static constexpr uint8_t CNTL_REG2_DEFAULT = 0x00;
static constexpr uint8_t CNTL_REG3_DEFAULT = 0x00;   // continuous conversion
static constexpr uint8_t CNTL_REG4_DEFAULT = 0x0C;   // z ultra-high performance
static constexpr uint8_t CNTL_REG5_DEFAULT = 0x00;

static constexpr uint8_t MODE_REG_CONTINOUS_MODE = 0x00;
static constexpr uint8_t MODE_REG_SINGLE_MODE = 0x01;


// The smallest of the chip's ranges (4, 8, 12, 16 gauss) that covers a
// requested one, with its CTRL_REG2 range bits (6..5) and scale.
struct Range {
	uint8_t bits;
	float scale;      // gauss per count
	float range_ga;
};
Range range_for(float max_ga);

device::Device *LIS3MDL_I2C_interface(int bus, int bus_frequency, uint8_t address);
device::Device *LIS3MDL_SPI_interface(int bus, uint32_t devid, int bus_frequency, int spi_mode);

} // namespace lis3mdl

#pragma once

// The LPS22HB barometer: registers and the bus interfaces on I2C and SPI.

#include <drivers/device/Device.hpp>

#include <stdint.h>

namespace lps22hb
{

static constexpr uint8_t DEVTYPE = 0x60;
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x5D;
static constexpr uint32_t I2C_SPEED = 400 * 1000;
static constexpr uint32_t SPI_SPEED = 10 * 1000 * 1000;

static constexpr uint8_t WHO_AM_I = 0x0F;
static constexpr uint8_t LPS22HB_ID = 0xB1;
static constexpr uint8_t CTRL_REG2 = 0x11;
static constexpr uint8_t STATUS = 0x27;

static constexpr uint8_t BOOT_SWRESET = 0x84;       // boot and software reset
static constexpr uint8_t ONE_SHOT_ADD_INC = 0x11;   // one conversion, address auto-increment

// The chip's temperature output: signed, 100 counts per degree Celsius.
float temperature_celsius(uint8_t low, uint8_t high);

// The chip's 24-bit pressure output: 4096 counts per hPa, in pascal.
float pressure_pa(uint8_t xl, uint8_t l, uint8_t h);

// WHO_AM_I of the chip behind `dev`: 0, or -EIO for a failed read or
// another identity (told in a debug line when `debug`).
int probe_identity(device::Device &dev, const char *name, bool debug);

device::Device *make_i2c_interface(int bus, int bus_frequency, uint8_t address);
device::Device *make_spi_interface(int bus, uint32_t devid, int bus_frequency, int spi_mode);

} // namespace lps22hb

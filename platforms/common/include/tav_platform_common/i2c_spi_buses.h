#pragma once

// Starting bus drivers: the bus options of a driver command, the settings a
// driver instance is created with, and the list of running instances.

#include <conversion/rotation.h>
#include <tav_arch/spi.h>

#include <stdint.h>

namespace tav
{
struct wq_config_t;
}

enum class I2CSPIBusOption : uint8_t {
	All = 0,        // no bus given: only running instances are looked at
	I2CInternal = 1,
	I2CExternal = 2,
	SPIInternal = 3,
	SPIExternal = 4,
};

enum board_bus_types {
	BOARD_INVALID_BUS = 0,
	BOARD_SPI_BUS = 1,
	BOARD_I2C_BUS = 2,
};

// Everything a driver's constructor needs to know about where it runs.
struct I2CSPIDriverConfig {
	const char *module_name{nullptr};
	uint16_t devid_driver_index{0};   // the driver's device-type number
	I2CSPIBusOption bus_option{I2CSPIBusOption::All};
	board_bus_types bus_type{BOARD_INVALID_BUS};
	int bus{-1};
	uint8_t i2c_address{0};
	int bus_frequency{0};             // Hz
	uint32_t drdy_gpio{0};            // data-ready pin code; 0: none
	enum spi_mode_e spi_mode{SPIDEV_MODE3};
	uint32_t spi_devid{0};            // the chip select's device id
	int bus_device_index{-1};         // the slot on an SPI bus
	enum Rotation rotation{ROTATION_NONE};
	bool quiet_start{false};
	bool keep_running{false};
	int custom1{0};
	int custom2{0};
	void *custom_data{nullptr};
	const tav::wq_config_t *wq_config{nullptr};
};

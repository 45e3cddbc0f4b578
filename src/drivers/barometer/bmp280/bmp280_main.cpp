// The bmp280 command: start, stop and status of the driver instances.

#include "BMP280.hpp"

#include <drivers/bus_driver_command.hpp>
#include <tav_platform_common/module_usage.h>

#include <string.h>

// Builds the bus interface that fits the configuration, then creates the driver on top of it. The
// second argument of either maker selects the chip: the address on I2C, the device id on SPI.
I2CSPIDriverBase *BMP280::instantiate(const I2CSPIDriverConfig &config, int runtime_instance)
{
	(void)runtime_instance;
	bmp280::IBMP280 *interface = nullptr;

	if (config.bus_type == BOARD_I2C_BUS) {
		interface = bmp280::make_i2c_interface(static_cast<uint8_t>(config.bus), config.i2c_address,
				config.bus_frequency);

	} else if (config.bus_type == BOARD_SPI_BUS) {
		interface = bmp280::make_spi_interface(static_cast<uint8_t>(config.bus), config.spi_devid,
				config.bus_frequency, config.spi_mode);
	}

	// Reached for a bus type that is neither I2C nor SPI as well as for a failed allocation.
	if (interface == nullptr) {
		TAV_ERR("failed creating interface for bus %i", config.bus);
		return nullptr;
	}

	return instantiate_on_interface<BMP280>(config, interface);
}

void BMP280::print_usage()
{
	PRINT_MODULE_USAGE_NAME("bmp280", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("baro");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the driver");
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, true);
	PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(bmp280::I2C_ADDRESS_DEFAULT);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the driver");
}

extern "C" int bmp280_main(int argc, char *argv[])
{
	BusCLIArguments cli{true, true};
	// These defaults are set before the arguments are parsed, so the order matters.
	cli.i2c_address = bmp280::I2C_ADDRESS_DEFAULT;
	cli.default_i2c_frequency = bmp280::I2C_SPEED;
	cli.default_spi_frequency = bmp280::SPI_SPEED;
	// In mode 3 the clock idles high and data is sampled on its rising edge.
	cli.spi_mode = SPIDEV_MODE3;

	const char *verb = cli.parseDefaultArguments(argc, argv);

	if (verb == nullptr) {
		BMP280::print_usage();
		return -1;
	}

	// The bus classes give the same DEVTYPE to their device base, so both must stay on this one
	// constant.
	BusInstanceIterator iterator(MODULE_NAME, cli, bmp280::DEVTYPE);

	// The shared command code gets the two driver-specific steps as function pointers.
	return bus_driver_verb(verb, cli, iterator, &BMP280::print_usage, &BMP280::instantiate);
}

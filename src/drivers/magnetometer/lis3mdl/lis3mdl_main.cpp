// The lis3mdl command: start, stop, status and reset of the driver instances.

#include "LIS3MDL.hpp"

#include <drivers/bus_driver_command.hpp>
#include <tav_platform_common/module_usage.h>

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

// Creates the bus interface first, then the driver on top of it; the driver's destructor deletes
// the interface.
I2CSPIDriverBase *LIS3MDL::instantiate(const I2CSPIDriverConfig &config, int runtime_instance)
{
	(void)runtime_instance;
	device::Device *interface = nullptr;

	if (config.bus_type == BOARD_I2C_BUS) {
		interface = lis3mdl::make_i2c_interface(config.bus, config.bus_frequency, config.i2c_address);

	} else if (config.bus_type == BOARD_SPI_BUS) {
		interface = lis3mdl::make_spi_interface(config.bus, config.spi_devid, config.bus_frequency,
				config.spi_mode);
	}

	// The pointer is null both when the allocation fails and when the bus type is neither I2C nor
	// SPI.
	if (interface == nullptr) {
		TAV_ERR("alloc failed");
		return nullptr;
	}

	return instantiate_on_interface<LIS3MDL>(config, interface);
}

void LIS3MDL::print_usage()
{
	PRINT_MODULE_USAGE_NAME("lis3mdl", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("magnetometer");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the driver");
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, true);
	PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(lis3mdl::I2C_ADDRESS_DEFAULT);
	PRINT_MODULE_USAGE_PARAM_INT('R', 0, 0, 35, "Rotation", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("reset", "Reset the device: defaults and range again");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "Print the driver's status");
}

extern "C" int lis3mdl_main(int argc, char *argv[])
{
	// The defaults go in before the options are parsed, so that an option such as -a 0x1c can
	// replace the address.
	BusCLIArguments cli{true, true};
	cli.i2c_address = lis3mdl::I2C_ADDRESS_DEFAULT;
	cli.default_i2c_frequency = lis3mdl::I2C_SPEED;
	cli.default_spi_frequency = lis3mdl::SPI_SPEED;
	cli.spi_mode = SPIDEV_MODE3;
	int ch;

	// R is the one option added here; atoi() turns text that is not a number into rotation 0.
	while ((ch = cli.getOpt(argc, argv, "R:")) != -1) {
		switch (ch) {
		case 'R':
			cli.rotation = static_cast<enum Rotation>(atoi(cli.optarg()));
			break;
		}
	}

	// Once the options are consumed, optarg() gives the verb, or null when the command line has
	// none.
	const char *verb = cli.optarg();

	if (verb == nullptr) {
		LIS3MDL::print_usage();
		return -1;
	}

	BusInstanceIterator iterator(MODULE_NAME, cli, lis3mdl::DEVTYPE);

	// This verb goes to custom_method() of the running driver; the others go to the shared bus
	// driver code, which gets instantiate() to create instances.
	if (strcmp(verb, "reset") == 0) {
		return I2CSPIDriverBase::module_custom_method(cli, iterator);
	}

	return bus_driver_verb(verb, cli, iterator, &LIS3MDL::print_usage, &LIS3MDL::instantiate);
}

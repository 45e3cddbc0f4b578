// The bmm150 command: start, stop and status of the driver instances.

#include "BMM150.hpp"

#include <drivers/bus_driver_command.hpp>
#include <tav_platform_common/module_usage.h>

#include <stdlib.h>
#include <string.h>

// Passed to bus_driver_verb as a callback and also called directly when no verb is given, so it
// must work without a driver instance.
void BMM150::print_usage()
{
	PRINT_MODULE_USAGE_NAME("bmm150", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("magnetometer");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the driver");
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, false);
	PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(I2C_ADDRESS_DEFAULT);
	PRINT_MODULE_USAGE_PARAM_INT('R', 0, 0, 35, "Rotation", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "Print the driver's status");
}

extern "C" int bmm150_main(int argc, char *argv[])
{
	BusCLIArguments cli{true, false};
	// Set before the options are parsed, so an option that writes the same field takes precedence.
	cli.i2c_address = I2C_ADDRESS_DEFAULT;
	cli.default_i2c_frequency = I2C_SPEED;
	int ch;

	while ((ch = cli.getOpt(argc, argv, "R:")) != -1) {
		switch (ch) {
		case 'R':
			cli.rotation = static_cast<enum Rotation>(atoi(cli.optarg()));
			break;
		}
	}

	// Once getOpt has returned -1, optarg() holds the word after the options: in "bmm150 -R 2
	// start" that is "start".
	const char *verb = cli.optarg();

	if (verb == nullptr) {
		BMM150::print_usage();
		return -1;
	}

	BusInstanceIterator iterator(MODULE_NAME, cli, DEVTYPE);

	// The verb is carried out by the shared bus code, which gets instantiate_default to create
	// instances; its result becomes the command's exit code.
	return bus_driver_verb(verb, cli, iterator, &BMM150::print_usage, &BMM150::instantiate_default);
}

// The bmi270 command: start, stop and status of the driver instances.

#include "BMI270.hpp"

#include <tav_platform_common/module_usage.h>

#include <stdlib.h>
#include <string.h>

void BMI270::print_usage()
{
	PRINT_MODULE_USAGE_NAME("bmi270", "driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the driver");
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(false, true);
	PRINT_MODULE_USAGE_PARAM_INT('R', 0, 0, 35, "Rotation", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "Print the driver's status");
}

// Options are parsed before the verb is looked at, because the iterator and the start call both
// take their settings from cli. Any verb other than start, stop or status prints the usage and
// returns -1.
extern "C" int bmi270_main(int argc, char *argv[])
{
	BusCLIArguments cli{false, true};
	// These defaults go in before the options are parsed; assigned after the loop, they would
	// overwrite a setting that an option had made.
	cli.default_spi_frequency = SPI_SPEED;
	cli.spi_mode = SPIDEV_MODE3;
	int ch;

	while ((ch = cli.getOpt(argc, argv, "R:")) != -1) {
		switch (ch) {
		case 'R':
			cli.rotation = static_cast<enum Rotation>(atoi(cli.optarg()));
			break;
		}
	}

	// Once getOpt has returned -1, optarg yields the word after the options, or null when the
	// command line has none.
	const char *verb = cli.optarg();

	if (verb == nullptr) {
		BMI270::print_usage();
		return -1;
	}

	BusInstanceIterator iterator("bmi270", cli, DEVTYPE_BMI270);

	if (strcmp(verb, "start") == 0) {
		return I2CSPIDriverBase::module_start(cli, iterator, &BMI270::print_usage, &BMI270::instantiate_default);
	}

	if (strcmp(verb, "stop") == 0) {
		return I2CSPIDriverBase::module_stop(iterator);
	}

	if (strcmp(verb, "status") == 0) {
		return I2CSPIDriverBase::module_status(iterator);
	}

	BMI270::print_usage();
	return -1;
}

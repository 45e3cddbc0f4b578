// The icm42688p command: start, stop and status of the driver instances.

#include "ICM42688P.hpp"

#include <tav_platform_common/module_usage.h>

#include <stdlib.h>
#include <string.h>

// Parses the options into one BusCLIArguments, takes the word left after them as the verb, and
// passes the settings and an instance iterator to the shared I2CSPIDriverBase code. A missing or
// unknown verb prints the usage text and returns -1.
void ICM42688P::print_usage()
{
	PRINT_MODULE_USAGE_NAME("icm42688p", "driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the driver");
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(false, true);
	PRINT_MODULE_USAGE_PARAM_INT('R', 0, 0, 40, "Rotation", true);
	PRINT_MODULE_USAGE_PARAM_INT('C', 0, 0, 35000, "Input clock frequency (Hz)", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('6', "Drive ICM-42686", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "Print the driver's status");
}

extern "C" int icm42688p_main(int argc, char *argv[])
{
	// The same pair as in the usage macro above: no I2C, SPI only.
	BusCLIArguments cli{false, true};
	cli.default_spi_frequency = SPI_SPEED;
	cli.spi_mode = SPIDEV_MODE3;
	bool icm42686p = false;
	int ch;

	while ((ch = cli.getOpt(argc, argv, "C:R:6")) != -1) {
		switch (ch) {
		case 'C':
			cli.custom1 = atoi(cli.optarg());
			break;

		case 'R':
			cli.rotation = static_cast<enum Rotation>(atoi(cli.optarg()));
			break;

		case '6':
			icm42686p = true;
			// The choice is kept twice: the local flag picks the instance name below, custom2
			// travels in cli to module_start.
			cli.custom2 = 1;
			break;
		}
	}

	// Read only after the loop has used up the options, when optarg holds the verb and no longer
	// an option's value.
	const char *verb = cli.optarg();

	if (verb == nullptr) {
		ICM42688P::print_usage();
		return -1;
	}

	// The board's slot names the ICM-42688-P; the instance started with
	// option 6 goes by the other chip's name, in every verb.
	BusInstanceIterator iterator(icm42686p ? "icm42686p" : "icm42688p", cli, DEVTYPE_ICM42688P);

	if (strcmp(verb, "start") == 0) {
		return I2CSPIDriverBase::module_start(cli, iterator, &ICM42688P::print_usage, &ICM42688P::instantiate_default);
	}

	if (strcmp(verb, "stop") == 0) {
		return I2CSPIDriverBase::module_stop(iterator);
	}

	if (strcmp(verb, "status") == 0) {
		return I2CSPIDriverBase::module_status(iterator);
	}

	ICM42688P::print_usage();
	return -1;
}

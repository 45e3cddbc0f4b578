// The lps22hb command: start, stop and status of the driver instances.

#include "LPS22HB.hpp"

#include <drivers/bus_driver_command.hpp>
#include <tav_platform_common/module_usage.h>

#include <string.h>

// Picks the bus interface from the configuration and creates the driver on it.
I2CSPIDriverBase *LPS22HB::instantiate(const I2CSPIDriverConfig &config, int runtime_instance)
{
	(void)runtime_instance;
	device::Device *interface = nullptr;

	if (config.bus_type == BOARD_I2C_BUS) {
		// The makers order their arguments differently: here the frequency comes before the
		// address, while the SPI one takes the device id first. Swapped integers could convert
		// without an error.
		interface = lps22hb::make_i2c_interface(config.bus, config.bus_frequency, config.i2c_address);

	} else if (config.bus_type == BOARD_SPI_BUS) {
		interface = lps22hb::make_spi_interface(config.bus, config.spi_devid, config.bus_frequency,
				config.spi_mode);
	}

	// Covers an unknown bus type and a failed allocation alike.
	if (interface == nullptr) {
		// The cast makes the argument match %lx whatever integer type the device id has.
		TAV_ERR("failed creating interface for bus %i (devid 0x%lx)", config.bus,
			static_cast<unsigned long>(config.spi_devid));
		return nullptr;
	}

	return instantiate_on_interface<LPS22HB>(config, interface);
}

void LPS22HB::print_usage()
{
	PRINT_MODULE_USAGE_NAME("lps22hb", "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("baro");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the driver");
	PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(true, true);
	PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(lps22hb::I2C_ADDRESS_DEFAULT);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "Print the driver's status");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the driver");
}

extern "C" int lps22hb_main(int argc, char *argv[])
{
	BusCLIArguments cli{true, true};
	// Set before parsing, as the starting values for the command line.
	cli.i2c_address = lps22hb::I2C_ADDRESS_DEFAULT;
	cli.default_i2c_frequency = lps22hb::I2C_SPEED;
	cli.default_spi_frequency = lps22hb::SPI_SPEED;
	cli.spi_mode = SPIDEV_MODE3;

	const char *verb = cli.parseDefaultArguments(argc, argv);

	// Without a usable verb the command prints its usage and returns -1 before it looks at an
	// instance.
	if (verb == nullptr) {
		LPS22HB::print_usage();
		return -1;
	}

	// Uses the DEVTYPE that the bus classes also pass on, 0x60, which appears in the published
	// device id.
	BusInstanceIterator iterator(MODULE_NAME, cli, lps22hb::DEVTYPE);

	return bus_driver_verb(verb, cli, iterator, &LPS22HB::print_usage, &LPS22HB::instantiate);
}

#pragma once

// What the commands of the bus drivers share: the start, stop and status
// verbs, and creating a driver on a bus interface object of its own.

#include <tav_platform_common/i2c_spi_buses.h>

#include <new>
#include <string.h>

// Carries out "start", "stop" or "status"; any other verb prints the usage
// and gives -1.
inline int bus_driver_verb(const char *verb, const BusCLIArguments &cli, BusInstanceIterator &iterator,
			   void (*print_usage)(), I2CSPIDriverBase::instantiate_method instantiate)
{
	if (strcmp(verb, "start") == 0) {
		return I2CSPIDriverBase::module_start(cli, iterator, print_usage, instantiate);
	}

	if (strcmp(verb, "stop") == 0) {
		return I2CSPIDriverBase::module_stop(iterator);
	}

	if (strcmp(verb, "status") == 0) {
		return I2CSPIDriverBase::module_status(iterator);
	}

	print_usage();
	return -1;
}

// Initialises the interface (which finds the chip) and creates the driver
// T(config, interface) on it; the driver owns the interface from then on.
// Null, with nothing left over, when either step fails.
template<class T, class Interface>
I2CSPIDriverBase *instantiate_on_interface(const I2CSPIDriverConfig &config, Interface *interface)
{
	if (interface->init() != 0) {
		delete interface;
		return nullptr;
	}

	T *dev = new (std::nothrow) T(config, interface);

	if (dev == nullptr) {
		delete interface;
		return nullptr;
	}

	if (dev->init() != 0) {
		delete dev;
		return nullptr;
	}

	return dev;
}

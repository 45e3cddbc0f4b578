#pragma once

// The board's I2C bus table and the questions asked of it. The board defines
// `tav_i2c_buses`; device classes and the driver start framework walk it.

#include <stdbool.h>
#include <stdint.h>

#define I2C_BUS_MAX_BUS_ITEMS 3

struct tav_i2c_bus_t {
	int32_t bus;        // bus number starting at 1; -1: unused slot
	bool is_external;   // on a connector outside the board
};

extern const struct tav_i2c_bus_t tav_i2c_buses[I2C_BUS_MAX_BUS_ITEMS];

#ifdef __cplusplus
extern "C" {
#endif

// The flag of the first table entry with that bus number; a bus the table
// does not name counts as external.
bool tav_i2c_bus_external(int bus);

// The same answer for the bus field (bits 3-7) of a device identity.
bool tav_i2c_device_external(uint32_t device_id);

#ifdef __cplusplus
}
#endif

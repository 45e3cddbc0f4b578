#pragma once

// The board's SPI bus table and the questions asked of it. The board defines
// `tav_spi_buses`; device classes and the driver start framework walk it.

#include <stdbool.h>
#include <stdint.h>

#define SPI_BUS_MAX_BUS_ITEMS 6
#define SPI_BUS_MAX_DEVICES   6

// Upper half of the device id of a sensor on an SPI bus; the lower half is
// the driver's device-type number.
#define TAV_SPI_SENSOR_MARKER 0x1000u
#define TAV_SPIDEV_ID(devtype) ((TAV_SPI_SENSOR_MARKER << 16) | (uint32_t)(devtype))

struct tav_spi_bus_device_t {
	uint32_t cs_gpio;          // chip-select pin code; 0: empty slot
	uint32_t drdy_gpio;        // data-ready pin code; 0: none
	uint32_t devid;            // the id the bus's select call is given
	uint16_t devtype_driver;   // the driver's device-type number
};

struct tav_spi_bus_t {
	struct tav_spi_bus_device_t devices[SPI_BUS_MAX_DEVICES];
	uint32_t power_enable_gpio;   // 0: none
	int8_t bus;                   // bus number starting at 1; -1: unused slot
	bool is_external;
	bool requires_locking;        // shared with users on other threads
};

extern const struct tav_spi_bus_t tav_spi_buses[SPI_BUS_MAX_BUS_ITEMS];

#ifdef __cplusplus
extern "C" {
#endif

// The flag of the bus's table entry; true for a bus the table does not name.
bool tav_spi_bus_requires_locking(int bus);

// The flag of the bus's table entry; true for a bus the table does not name.
bool tav_spi_bus_external(int bus);

#ifdef __cplusplus
}
#endif

// The board's SPI buses: the table of sensors and chip selects, and the
// select, status and sensor-power hooks the OS's SPI driver calls.

#include "board_config.h"

#include <tav_arch/stm32_spi.h>
#include <tav_platform_common/board_common.h>
#include <tav_platform_common/spi.h>

namespace
{

// The device id is built from the type, so 0x37 gives 0x10000037; the select hooks later match on
// that id. A drdy_gpio of 0 means the sensor has no data-ready line in the table.
constexpr tav_spi_bus_device_t sensor(uint16_t devtype, uint32_t cs_gpio, uint32_t drdy_gpio = 0)
{
	return tav_spi_bus_device_t{cs_gpio, drdy_gpio, TAV_SPIDEV_ID(devtype), devtype};
}

// Fills the first two of six slots. An omitted second device stays all zero, and its zero chip
// select is what ends the search in select_device, so devices must be packed from slot 0.
constexpr tav_spi_bus_t internal_bus(int8_t bus, bool requires_locking,
				     const tav_spi_bus_device_t &a, const tav_spi_bus_device_t &b = {})
{
	return tav_spi_bus_t{{a, b, {}, {}, {}, {}}, 0, bus, false, requires_locking};
}

constexpr tav_spi_bus_t unused_bus()
{
	return tav_spi_bus_t{{}, 0, -1, false, false};
}

} // namespace

// Being constexpr lets bus_index search the table at compile time.
constexpr tav_spi_bus_t tav_spi_buses[SPI_BUS_MAX_BUS_ITEMS] = {
	internal_bus(1, false,
		     sensor(BOARD_DEVTYPE_BMI270, GPIO_SPI1_CS_BMI270),
		     sensor(BOARD_DEVTYPE_LPS22HB, GPIO_SPI1_CS_LPS22HB)),
	internal_bus(2, false,
		     sensor(BOARD_DEVTYPE_ICM42688P, GPIO_SPI2_CS_ICM42688P, GPIO_SPI2_DRDY_ICM42688P),
		     sensor(BOARD_DEVTYPE_BMP280, GPIO_SPI2_CS_BMP280)),
	// Shared with the file system's SD card, so its users lock it.
	internal_bus(3, true, tav_spi_bus_device_t{GPIO_SPI3_CS_SDCARD, 0, BOARD_SPIDEV_MMCSD0, 0}),
	unused_bus(),
	unused_bus(),
	unused_bus(),
};

namespace
{

// Gives the table index, not the bus number: bus 1 is found at index 0. A bus without an entry
// gives -1, but asking for -1 itself would find the first unused entry, index 3.
constexpr int bus_index(int bus)
{
	for (int i = 0; i < SPI_BUS_MAX_BUS_ITEMS; i++) {
		if (tav_spi_buses[i].bus == bus) {
			return i;
		}
	}

	return -1;
}

// The OS's three SPI buses must each have their table entry.
constexpr int kSpi1 = bus_index(1);
constexpr int kSpi2 = bus_index(2);
constexpr int kSpi3 = bus_index(3);
static_assert(kSpi1 >= 0 && kSpi2 >= 0 && kSpi3 >= 0, "the SPI table lacks bus 1, 2 or 3");

// The pin codes include the high start level, so configuring a chip select also deselects its
// device.
void configure_chip_selects(int index)
{
	for (const tav_spi_bus_device_t &device : tav_spi_buses[index].devices) {
		if (device.cs_gpio != 0) {
			stm32_configgpio(device.cs_gpio);
		}
	}
}

// Chip selects are active low; the slots end at the first empty one.
void select_device(int index, uint32_t devid, bool selected)
{
	for (const tav_spi_bus_device_t &device : tav_spi_buses[index].devices) {
		if (device.cs_gpio == 0) {
			break;
		}

		// An id that is not on this bus matches no slot, so no pin is written.
		if (device.devid == devid) {
			stm32_gpiowrite(device.cs_gpio, !selected);
		}
	}
}

} // namespace

extern "C" {

void board_control_spi_sensors_power_configgpio(void)
{
	for (const tav_spi_bus_t &bus : tav_spi_buses) {
		if (bus.bus >= 0 && bus.power_enable_gpio != 0) {
			stm32_configgpio(bus.power_enable_gpio);
		}
	}
}

// Bit 0 of the mask stands for bus 1, so bus 3 is tested with 1 << 2 = 4. Every entry has a power
// pin of 0 at present, so both power hooks pass over the whole table.
void board_control_spi_sensors_power(bool enable, int bus_mask)
{
	for (const tav_spi_bus_t &bus : tav_spi_buses) {
		// Unused entries have bus -1, which would make the shift count below -2, so they must be
		// skipped first.
		if (bus.bus < 1 || bus.power_enable_gpio == 0) {
			continue;
		}

		if ((bus_mask & (1 << (bus.bus - 1))) != 0) {
			stm32_gpiowrite(bus.power_enable_gpio, enable);
		}
	}
}

// Power pins are configured before they are written, and the chip selects follow. The mask 0xffff
// covers buses 1 to 16.
void stm32_spiinitialize(void)
{
	board_control_spi_sensors_power_configgpio();
	board_control_spi_sensors_power(true, 0xffff);

	configure_chip_selects(kSpi1);
	configure_chip_selects(kSpi2);
	configure_chip_selects(kSpi3);
}

// The bus is fixed by the function, so the driver's device pointer is not used.
void stm32_spi1select(struct spi_dev_s *, uint32_t devid, bool selected)
{
	select_device(kSpi1, devid, selected);
}

void stm32_spi2select(struct spi_dev_s *, uint32_t devid, bool selected)
{
	select_device(kSpi2, devid, selected);
}

void stm32_spi3select(struct spi_dev_s *, uint32_t devid, bool selected)
{
	select_device(kSpi3, devid, selected);
}

// The answer is the same for every id and reads no pin.
uint8_t stm32_spi1status(struct spi_dev_s *, uint32_t)
{
	return SPI_STATUS_PRESENT;
}

uint8_t stm32_spi2status(struct spi_dev_s *, uint32_t)
{
	return SPI_STATUS_PRESENT;
}

uint8_t stm32_spi3status(struct spi_dev_s *, uint32_t)
{
	return SPI_STATUS_PRESENT;
}

} // extern "C"

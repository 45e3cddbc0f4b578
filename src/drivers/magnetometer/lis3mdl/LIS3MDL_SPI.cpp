// The LIS3MDL on SPI: reads set bits 7 (read) and 6 (address increment) on
// the address.

#include "lis3mdl.h"

#include <drivers/device/DeviceDebug.hpp>
#include <drivers/device/RegisterBus.hpp>

#include <errno.h>
#include <new>

namespace lis3mdl
{
namespace
{

constexpr uint8_t DIR_READ = 0x80;
constexpr uint8_t ADDR_INCREMENT = 0x40;

class LIS3MDL_SPI : public device::SPIRegisters
{
public:
	// The base class gets both bits to set on read addresses: REG_OUT_X_L, 0x28, goes out as 0xE8.
	// Without the increment bit the six-byte axis read would not move on from the first register.
	LIS3MDL_SPI(int bus, uint32_t devid, int bus_frequency, spi_mode_e mode) :
		SPIRegisters(DEVTYPE, "lis3mdl", bus, devid, mode, static_cast<uint32_t>(bus_frequency),
			     DIR_READ | ADDR_INCREMENT) {}

	// The bus is set up first because the identity read needs it; a failure at any step returns
	// -EIO.
	int init() override
	{
		if (SPI::init() != 0) {
			DEVICE_DEBUG("%s SPI init failed\n", get_name());
			return -EIO;
		}

		uint8_t id = 0;

		if (read(REG_WHO_AM_I, &id, 1) != 0) {
			DEVICE_DEBUG("%s LIS3MDL read_reg fail\n", get_name());
			return -EIO;
		}

		if (id != WHO_AM_I_ID) {
			DEVICE_DEBUG("%s LIS3MDL bad ID: %02x\n", get_name(), id);
			return -EIO;
		}

		return 0;
	}
};

} // namespace

device::Device *make_spi_interface(int bus, uint32_t devid, int bus_frequency, int spi_mode)
{
	return new (std::nothrow) LIS3MDL_SPI(bus, devid, bus_frequency, static_cast<spi_mode_e>(spi_mode));
}

} // namespace lis3mdl

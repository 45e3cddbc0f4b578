// The LIS3MDL on SPI: reads set bits 7 (read) and 6 (address increment) on
// the address, writes send the address and the data.

#include "lis3mdl.h"

#include <drivers/device/DeviceDebug.hpp>
#include <drivers/device/SPI.hpp>

#include <errno.h>
#include <new>
#include <string.h>

namespace lis3mdl
{
namespace
{

constexpr uint8_t DIR_READ = 0x80;
constexpr uint8_t ADDR_INCREMENT = 0x40;

class LIS3MDL_SPI : public device::SPI
{
public:
	LIS3MDL_SPI(int bus, uint32_t devid, int bus_frequency, spi_mode_e mode) :
		SPI(DEVTYPE, "lis3mdl", bus, devid, mode, static_cast<uint32_t>(bus_frequency)) {}

	int init() override
	{
		const int ret = SPI::init();

		if (ret != 0) {
			DEVICE_DEBUG("%s SPI init failed\n", get_name());
			return -EIO;
		}

		uint8_t id = 0;

		if (read(ADDR_WHO_AM_I, &id, 1) != 0) {
			DEVICE_DEBUG("%s LIS3MDL read_reg fail\n", get_name());
			return -EIO;
		}

		if (id != ID_WHO_AM_I) {
			DEVICE_DEBUG("%s LIS3MDL bad ID: %02x\n", get_name(), id);
			return -EIO;
		}

		return 0;
	}

	int read(unsigned address, void *data, unsigned count) override
	{
		uint8_t buf[MAX_TRANSFER + 1] {};

		if (count > MAX_TRANSFER) {
			return -EIO;
		}

		buf[0] = static_cast<uint8_t>(address | DIR_READ | ADDR_INCREMENT);
		const int ret = transfer(buf, buf, count + 1);
		memcpy(data, &buf[1], count);
		return ret;
	}

	int write(unsigned address, void *data, unsigned count) override
	{
		uint8_t buf[MAX_TRANSFER + 1];

		if (count > MAX_TRANSFER) {
			return -EIO;
		}

		buf[0] = static_cast<uint8_t>(address);
		memcpy(&buf[1], data, count);
		return transfer(buf, nullptr, count + 1);
	}
};

} // namespace

device::Device *LIS3MDL_SPI_interface(int bus, uint32_t devid, int bus_frequency, int spi_mode)
{
	return new (std::nothrow) LIS3MDL_SPI(bus, devid, bus_frequency, static_cast<spi_mode_e>(spi_mode));
}

} // namespace lis3mdl

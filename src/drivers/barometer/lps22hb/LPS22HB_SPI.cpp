// The LPS22HB on SPI: a read sends the address with bit 7 set and clocks
// the bytes out, a write sends the address and the data.

#include "lps22hb.h"

#include <drivers/device/DeviceDebug.hpp>
#include <drivers/device/SPI.hpp>

#include <errno.h>
#include <new>
#include <string.h>

namespace lps22hb
{
namespace
{

constexpr uint8_t DIR_READ = 0x80;

class LPS22HB_SPI : public device::SPI
{
public:
	LPS22HB_SPI(int bus, uint32_t devid, int bus_frequency, spi_mode_e mode) :
		SPI(DEVTYPE, "lps22hb", bus, devid, mode, static_cast<uint32_t>(bus_frequency)) {}

	int read(unsigned address, void *data, unsigned count) override
	{
		uint8_t buf[MAX_TRANSFER + 1] {};

		if (count > MAX_TRANSFER) {
			return -EIO;
		}

		buf[0] = static_cast<uint8_t>(address | DIR_READ);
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

protected:
	int probe() override
	{
		uint8_t id = 0;

		if (read(WHO_AM_I, &id, 1) != 0) {
			DEVICE_DEBUG("%s read_reg fail\n", get_name());
			return -EIO;
		}

		if (id != LPS22HB_ID) {
			DEVICE_DEBUG("%s ID byte mismatch (%02x != %02x)\n", get_name(), LPS22HB_ID, id);
			return -EIO;
		}

		return 0;
	}
};

} // namespace

device::Device *LPS22HB_SPI_interface(int bus, uint32_t devid, int bus_frequency, int spi_mode)
{
	return new (std::nothrow) LPS22HB_SPI(bus, devid, bus_frequency, static_cast<spi_mode_e>(spi_mode));
}

} // namespace lps22hb

// The LIS3MDL on I2C: a read writes the register address and reads the
// bytes, a write sends the address and the data.

#include "lis3mdl.h"

#include <drivers/device/DeviceDebug.hpp>
#include <drivers/device/I2C.hpp>

#include <errno.h>
#include <new>
#include <string.h>

namespace lis3mdl
{
namespace
{

class LIS3MDL_I2C : public device::I2C
{
public:
	LIS3MDL_I2C(int bus, int bus_frequency, uint8_t address) :
		I2C(DEVTYPE, "lis3mdl", bus, address, static_cast<uint32_t>(bus_frequency)) {}

	int read(unsigned address, void *data, unsigned count) override
	{
		const uint8_t cmd = static_cast<uint8_t>(address);
		return transfer(&cmd, 1, static_cast<uint8_t *>(data), count);
	}

	int write(unsigned address, void *data, unsigned count) override
	{
		uint8_t buf[MAX_TRANSFER + 1];

		if (count > MAX_TRANSFER) {
			return -EIO;
		}

		buf[0] = static_cast<uint8_t>(address);
		memcpy(&buf[1], data, count);
		return transfer(buf, count + 1, nullptr, 0);
	}

protected:
	int probe() override
	{
		uint8_t id = 0;

		if (read(ADDR_WHO_AM_I, &id, 1) != 0) {
			DEVICE_DEBUG("%s read_reg fail\n", get_name());
			return -EIO;
		}

		if (id != ID_WHO_AM_I) {
			DEVICE_DEBUG("%s LIS3MDL bad ID: %02x\n", get_name(), id);
			return -EIO;
		}

		_retries = 1;
		return 0;
	}
};

} // namespace

device::Device *LIS3MDL_I2C_interface(int bus, int bus_frequency, uint8_t address)
{
	return new (std::nothrow) LIS3MDL_I2C(bus, bus_frequency, address);
}

} // namespace lis3mdl

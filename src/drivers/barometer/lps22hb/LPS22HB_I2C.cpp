// The LPS22HB on I2C: a read writes the address and reads the bytes, a
// write sends the address and the data.

#include "lps22hb.h"

#include <drivers/device/DeviceDebug.hpp>
#include <drivers/device/I2C.hpp>

#include <errno.h>
#include <new>
#include <string.h>

namespace lps22hb
{
namespace
{

class LPS22HB_I2C : public device::I2C
{
public:
	LPS22HB_I2C(int bus, int bus_frequency, uint8_t address) :
		I2C(DEVTYPE, "lps22hb", bus, address, static_cast<uint32_t>(bus_frequency)) {}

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

		if (read(WHO_AM_I, &id, 1) != 0) {
			DEVICE_DEBUG("%s read_reg fail\n", get_name());
			return -EIO;
		}

		if (id != LPS22HB_ID) {
			DEVICE_DEBUG("%s ID byte mismatch (%02x != %02x)\n", get_name(), LPS22HB_ID, id);
			return -EIO;
		}

		_retries = 1;
		return 0;
	}
};

} // namespace

device::Device *LPS22HB_I2C_interface(int bus, int bus_frequency, uint8_t address)
{
	return new (std::nothrow) LPS22HB_I2C(bus, bus_frequency, address);
}

} // namespace lps22hb

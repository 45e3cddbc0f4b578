// The LIS3MDL on I2C.

#include "lis3mdl.h"

#include <drivers/device/DeviceDebug.hpp>
#include <drivers/device/RegisterBus.hpp>

#include <errno.h>
#include <new>

namespace lis3mdl
{
namespace
{

class LIS3MDL_I2C : public device::I2CRegisters
{
public:
	LIS3MDL_I2C(int bus, int bus_frequency, uint8_t address) :
		I2CRegisters(DEVTYPE, "lis3mdl", bus, address, static_cast<uint32_t>(bus_frequency)) {}

protected:
	// Accepts the device only when the identity register answers with WHO_AM_I_ID; a failed read
	// and a different chip both return -EIO.
	int probe() override
	{
		uint8_t id = 0;

		if (read(REG_WHO_AM_I, &id, 1) != 0) {
			DEVICE_DEBUG("%s read_reg fail\n", get_name());
			return -EIO;
		}

		if (id != WHO_AM_I_ID) {
			DEVICE_DEBUG("%s LIS3MDL bad ID: %02x\n", get_name(), id);
			return -EIO;
		}

		// Set only after the identity matched: with one retry a transfer is tried twice, so a
		// single refusal does not fail a read.
		_retries = 1;
		return 0;
	}
};

} // namespace

device::Device *make_i2c_interface(int bus, int bus_frequency, uint8_t address)
{
	return new (std::nothrow) LIS3MDL_I2C(bus, bus_frequency, address);
}

} // namespace lis3mdl

// The LPS22HB on I2C.

#include "lps22hb.h"

#include <drivers/device/RegisterBus.hpp>

#include <new>

namespace lps22hb
{
namespace
{

class LPS22HB_I2C : public device::I2CRegisters
{
public:
	LPS22HB_I2C(int bus, int bus_frequency, uint8_t address) :
		I2CRegisters(DEVTYPE, "lps22hb", bus, address, static_cast<uint32_t>(bus_frequency)) {}

protected:
	// Accepts the chip only if its identity matches. The retry count is set after that, so later
	// transfers get one retry: two attempts before an error is reported.
	int probe() override
	{
		const int ret = probe_identity(*this, get_name(), _debug_enabled);

		if (ret == 0) {
			_retries = 1;
		}

		return ret;
	}
};

} // namespace

device::Device *make_i2c_interface(int bus, int bus_frequency, uint8_t address)
{
	return new (std::nothrow) LPS22HB_I2C(bus, bus_frequency, address);
}

} // namespace lps22hb

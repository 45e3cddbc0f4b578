// The BMP280 on I2C: a register address written, then the bytes read; a
// write is {address, value}.

#include "bmp280.h"

#include <drivers/device/I2C.hpp>

#include <new>

namespace bmp280
{
namespace
{

// Joins the bus device and the driver's interface in one object. The forwarding overrides name the
// base, as in I2C::init(), because an unqualified call would reach the override itself and recurse
// without end.
class BMP280_I2C : public device::I2C, public IBMP280
{
public:
	BMP280_I2C(uint8_t bus, uint32_t device, int bus_frequency) :
		I2C(DEVTYPE, "bmp280", bus, static_cast<uint16_t>(device), static_cast<uint32_t>(bus_frequency)) {}

	int init() override { return I2C::init(); }

	uint8_t get_reg(uint8_t addr) override
	{
		uint8_t value = 0;
		// A register that holds 0 and a failed transfer look the same to the caller.
		return transfer(&addr, 1, &value, 1) == 0 ? value : 0;
	}

	int set_reg(uint8_t value, uint8_t addr) override
	{
		const uint8_t cmd[2] = {addr, value};
		return transfer(cmd, sizeof(cmd), nullptr, 0);
	}

	Measurement *get_data(uint8_t addr) override
	{
		// The result points to a member that the next call overwrites.
		return transfer(&addr, 1, reinterpret_cast<uint8_t *>(&_data), sizeof(_data)) == 0 ? &_data : nullptr;
	}

	Calibration *get_calibration(uint8_t addr) override
	{
		// The bytes land directly in 16-bit fields, which gives the right values only on a
		// little-endian CPU.
		return transfer(&addr, 1, reinterpret_cast<uint8_t *>(&_cal), sizeof(_cal)) == 0 ? &_cal : nullptr;
	}

	uint32_t get_device_id() const override { return device::I2C::get_device_id(); }
	uint8_t get_device_address() const override { return device::I2C::get_device_address(); }

private:
	Measurement _data{};
	Calibration _cal{};
};

} // namespace

IBMP280 *make_i2c_interface(uint8_t bus, uint32_t device, int bus_frequency)
{
	return new (std::nothrow) BMP280_I2C(bus, device, bus_frequency);
}

} // namespace bmp280

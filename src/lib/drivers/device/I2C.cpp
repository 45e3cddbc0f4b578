// A device on an I2C bus.

#include "I2C.hpp"

#include <inttypes.h>
#include <tav_platform_common/i2c.h>
#include <tav_platform_common/log.h>

namespace device
{

// Shared by every I2C object. Bus n uses entry n - 1, so the index is valid only for buses 1 to 3.
uint32_t I2C::_bus_clocks[BUS_COUNT] = {100000, 100000, 100000};

I2C::I2C(uint8_t device_type, const char *name, int bus, uint16_t address, uint32_t frequency) :
	CDev(name, nullptr),
	_frequency(frequency)
{
	// The address is cut to its low 8 bits. Type 0x42 at address 0x76 on bus 1 gives 0x00427609.
	_device_id = DeviceId(DeviceBusType_I2C, static_cast<uint8_t>(bus), static_cast<uint8_t>(address), device_type);
}

I2C::I2C(const I2CSPIDriverConfig &config) :
	I2C(static_cast<uint8_t>(config.devid_driver_index), config.module_name, config.bus, config.i2c_address,
	    static_cast<uint32_t>(config.bus_frequency))
{
}

I2C::~I2C()
{
	if (_dev != nullptr) {
		stm32_i2cbus_uninitialize(_dev);
		_dev = nullptr;
	}
}

int I2C::init()
{
	const int bus = get_device_bus();

	// The bus clocks are kept for buses 1..3 only.
	if (bus < 1 || bus > (int)BUS_COUNT) {
		return -EINVAL;
	}

	// Declared ahead of the first goto, because C++ forbids a jump past an initialisation into its
	// scope.
	int ret = 0;
	uint32_t &bus_clock = _bus_clocks[bus - 1];
	// A second init keeps the handle it holds.
	if (_dev == nullptr) {
		_dev = stm32_i2cbus_initialize(bus);
	}

	if (_dev == nullptr) {
		DEVICE_DEBUG("%s failed to init I2C\n", _name);
		ret = -ENOENT;
		goto out;
	}

	if (bus_clock == 0) {
		bus_clock = _frequency;
	}

	// Transfers run at the bus clock, which is not lowered for a slow device. With the bus at
	// 100000 Hz, a device limit of 99999 Hz is refused.
	if (_frequency < bus_clock) {
		tav_log_raw(TAV_LOG_LEVEL_ERROR, "%s FAIL: too slow for bus #%u: %" PRIu32 " KHz, device max: %" PRIu32 " KHz)\n",
			    _name, (unsigned)bus, bus_clock / 1000, _frequency / 1000);
		ret = -EINVAL;
		goto out;
	}

	// The handle must be held by now, since an overriding probe() may call transfer().
	ret = probe();

	if (ret != 0) {
		DEVICE_DEBUG("%s probe failed\n", _name);
		goto out;
	}

	ret = CDev::init();

	if (ret != 0) {
		DEVICE_DEBUG("%s cdev init failed\n", _name);
		goto out;
	}

	DEVICE_DEBUG("%s on I2C bus %d at 0x%02x (bus: %" PRIu32 " KHz, max: %" PRIu32 " KHz)\n",
		     _name, bus, get_device_address(), bus_clock / 1000, _frequency / 1000);

out:

	// Shared exit of success and failure. Clearing _dev keeps the destructor from releasing the
	// handle a second time.
	if (ret != 0 && _dev != nullptr) {
		stm32_i2cbus_uninitialize(_dev);
		_dev = nullptr;
	}

	return ret;
}

bool I2C::external() const
{
	return tav_i2c_bus_external(get_device_bus());
}

int I2C::transfer(const uint8_t *send, unsigned send_len, uint8_t *recv, unsigned recv_len)
{
	if (_dev == nullptr) {
		tav_log_modulename(TAV_LOG_LEVEL_ERROR, "drivers__device", "I2C device not opened");
		return -1;
	}

	if (send_len == 0 && recv_len == 0) {
		return -EINVAL;
	}

	const int bus = get_device_bus();
	// The index is in range here: _dev is set only by init(), after its check of the bus number.
	const uint32_t frequency = _bus_clocks[bus - 1];
	const uint16_t address = get_device_address();
	int ret = -1;
	unsigned retry_count = 0;

	for (;;) {
		i2c_msg_s msgv[2] {};
		int msgs = 0;

		if (send_len > 0) {
			msgv[msgs].frequency = frequency;
			msgv[msgs].addr = address;
			msgv[msgs].flags = 0;
			msgv[msgs].buffer = const_cast<uint8_t *>(send);
			msgv[msgs].length = send_len;
			msgs++;
		}

		if (recv_len > 0) {
			msgv[msgs].frequency = frequency;
			msgv[msgs].addr = address;
			msgv[msgs].flags = I2C_M_READ;
			msgv[msgs].buffer = recv;
			msgv[msgs].length = recv_len;
			msgs++;
		}

		ret = I2C_TRANSFER(_dev, msgv, msgs);

		// With _retries at 2 there are up to three attempts and two resets; no reset follows the
		// last failure.
		if (ret == 0 || retry_count >= _retries) {
			break;
		}

		retry_count++;
		DEVICE_DEBUG("%s I2C bus: %d, Addr: %X, I2C_RESET %d/%d\n", _name, bus, (unsigned)address, (int)retry_count,
			     (int)_retries);
		I2C_RESET(_dev);
	}

	// The bus driver's own error code is not passed on; callers see only -1.
	return ret == 0 ? 0 : -1;
}

} // namespace device

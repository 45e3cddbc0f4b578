// Answers about the board's I2C buses, from its table.

#include <tav_platform_common/i2c.h>

extern "C" bool tav_i2c_bus_external(int bus)
{
	for (const tav_i2c_bus_t &entry : tav_i2c_buses) {
		if (entry.bus >= 0 && entry.bus == bus) {
			return entry.is_external;
		}
	}

	return true;
}

extern "C" bool tav_i2c_device_external(uint32_t device_id)
{
	return tav_i2c_bus_external(static_cast<int>((device_id >> 3) & 0x1fu));
}

// The board's I2C buses: bus 1 on the board (also brought out on a
// connector, hence its second entry) and bus 2 on an external connector.

#include <tav_platform_common/i2c.h>

const tav_i2c_bus_t tav_i2c_buses[I2C_BUS_MAX_BUS_ITEMS] = {
	{1, false},
	{1, true},
	{2, true},
};

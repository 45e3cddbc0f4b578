#pragma once

// The operating system's I2C bus interface: a bus handle whose transfer runs
// a list of messages (a repeated start between them) and whose reset frees a
// stuck bus.

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define I2C_M_READ  0x0001   // read message; clear: write
#define I2C_M_TEN   0x0002   // 10-bit address

struct i2c_msg_s {
	uint32_t frequency;   // bus clock for this message, Hz
	uint16_t addr;        // 7-bit address (0: general call)
	uint16_t flags;       // I2C_M_*
	uint8_t *buffer;
	ssize_t length;
};

struct i2c_master_s;

struct i2c_ops_s {
	// Runs `count` messages; 0, or a negative errno: -ENXIO when an
	// address is not acknowledged, -EIO when data is not, -ETIMEDOUT when
	// the bus hangs, -EINVAL for a malformed message list, -ENODEV for a
	// released bus.
	int (*transfer)(struct i2c_master_s *dev, struct i2c_msg_s *msgs, int count);
	int (*reset)(struct i2c_master_s *dev);
};

struct i2c_master_s {
	const struct i2c_ops_s *ops;
};

#define I2C_TRANSFER(d, m, c)   ((d)->ops->transfer((d), (m), (c)))
#define I2C_RESET(d)            ((d)->ops->reset((d)))

#ifdef __cplusplus
}
#endif

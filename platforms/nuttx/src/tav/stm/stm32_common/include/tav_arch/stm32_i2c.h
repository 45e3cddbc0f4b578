#pragma once

// The STM32F4's I2C buses 1..3.

#include <tav_arch/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

// The handle of bus 1, 2 or 3, or null. Handles are counted: every
// successful call needs one stm32_i2cbus_uninitialize, and the bus works
// while at least one is held.
struct i2c_master_s *stm32_i2cbus_initialize(int bus);

// Gives one handle back; 0, or -EINVAL for an unknown or unheld handle.
int stm32_i2cbus_uninitialize(struct i2c_master_s *dev);

#ifdef __cplusplus
}
#endif

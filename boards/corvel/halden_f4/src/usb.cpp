// USB device support: the supply sense and the suspend hook.

#include "board_config.h"

#include <tav_platform_common/board_common.h>

extern "C" int board_read_VBUS_state(void)
{
	return stm32_gpioread(GPIO_OTGFS_VBUS) ? 0 : 1;
}

extern "C" void stm32_usbsuspend(struct usbdev_s *, bool)
{
}

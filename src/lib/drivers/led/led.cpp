// The board LED device "/dev/led0".

#include "led.hpp"

#include <drivers/drv_led.h>
#include <tav_platform_common/board_common.h>

#include <errno.h>
#include <new>

LED::LED() : CDev(LED_DEVICE_PATH)
{
}

int LED::init()
{
	led_init();
	return CDev::init();
}

int LED::ioctl(cdev::file_t *filep, int cmd, unsigned long arg)
{
	(void)filep;
	const int led = static_cast<int>(arg);

	switch (cmd) {
	case LED_ON:
		led_on(led);
		return 0;

	case LED_OFF:
		led_off(led);
		return 0;

	case LED_TOGGLE:
		led_toggle(led);
		return 0;

	default:
		return -ENOTTY;
	}
}

namespace
{
LED *g_led = nullptr;
} // namespace

// Only a device whose init succeeded is stored in g_led, so a failed start can be tried again,
// while a start after a successful one returns 0 without building a second device.
extern "C" int drv_led_start(void)
{
	if (g_led != nullptr) {
		return 0;
	}

	// With std::nothrow a failed allocation yields null instead of throwing.
	LED *led = new (std::nothrow) LED();

	if (led == nullptr) {
		return -ENOMEM;
	}

	const int ret = led->init();

	if (ret != 0) {
		delete led;
		return ret;
	}

	g_led = led;
	return 0;
}

// The board LED (LED 0, active low) and the OS's LED events.

#include "board_config.h"

#include <tav_platform_common/board_common.h>

extern "C" {

void led_init(void)
{
	stm32_configgpio(GPIO_LED0);
}

void led_on(int led)
{
	if (led == 0) {
		stm32_gpiowrite(GPIO_LED0, false);
	}
}

void led_off(int led)
{
	if (led == 0) {
		stm32_gpiowrite(GPIO_LED0, true);
	}
}

// Inverts what the pin shows, so a toggle really switches the LED.
void led_toggle(int led)
{
	if (led == 0) {
		stm32_gpiowrite(GPIO_LED0, !stm32_gpioread(GPIO_LED0));
	}
}

void board_autoled_initialize(void)
{
	led_init();
}

void board_autoled_on(int event)
{
	if (event == 1) {
		led_on(0);
	}
}

void board_autoled_off(int event)
{
	if (event == 1) {
		led_off(0);
	}
}

} // extern "C"

// Early board start: safe outputs, the LED, the board's pins and the SPI
// chip selects, before the scheduler runs (no heap, no logging).

#include "board_config.h"

#include <nuttx/arch.h>
#include <nuttx/board.h>
#include <tav_platform_common/board_common.h>

namespace
{

constexpr uint32_t kPwmSafePins[BOARD_PWM_OUTPUTS] = {
	GPIO_PWM_SAFE1, GPIO_PWM_SAFE2, GPIO_PWM_SAFE3, GPIO_PWM_SAFE4,
	GPIO_PWM_SAFE5, GPIO_PWM_SAFE6, GPIO_PWM_SAFE7, GPIO_PWM_SAFE8,
};

// The pins set up at start, in this order.
constexpr uint32_t kEarlyPins[] = {
	GPIO_PWM_SAFE1, GPIO_PWM_SAFE2, GPIO_PWM_SAFE3, GPIO_PWM_SAFE4,
	GPIO_PWM_SAFE5, GPIO_PWM_SAFE6, GPIO_PWM_SAFE7, GPIO_PWM_SAFE8,
	GPIO_LED0,
	GPIO_ADC_PC0, GPIO_ADC_PC5, GPIO_ADC_PC2, GPIO_ADC_PC1,
	GPIO_PC14_AF2,
	GPIO_PPM_IN,
};

// How long the outputs stay safe before a reset, so that the ESCs see it.
constexpr useconds_t kResetHoldUs = 400 * 1000;

} // namespace

extern "C" void board_on_reset(int status)
{
	for (uint32_t pin : kPwmSafePins) {
		stm32_configgpio(pin);
	}

	// A busy wait: this also runs with interrupts masked on the crash path.
	if (status >= 0) {
		up_udelay(kResetHoldUs);
	}
}

extern "C" void stm32_boardinitialize(void)
{
	board_on_reset(-1);
	board_autoled_initialize();

	for (uint32_t pin : kEarlyPins) {
		stm32_configgpio(pin);
	}

	stm32_spiinitialize();
}

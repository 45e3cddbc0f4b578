#pragma once

// Edge interrupts of a GPIO pin for drivers (a sensor's data-ready line),
// in the chip-neutral form the drivers use.

#include <tav_arch/stm32_gpio.h>

#include <stdbool.h>
#include <stdint.h>

// Arms the pin's edge interrupt: `func(irq, context, arg)` runs in interrupt
// context on each selected edge. No edge or no handler disarms it. Returns 0
// or a negative errno.
static inline int tav_arch_gpiosetevent(uint32_t pinset, bool risingedge, bool fallingedge, bool event,
					xcpt_t func, void *arg)
{
	return stm32_gpiosetevent(pinset, risingedge, fallingedge, event, func, arg);
}

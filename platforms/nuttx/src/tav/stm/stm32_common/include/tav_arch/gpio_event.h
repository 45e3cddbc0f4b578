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

// A sensor's active-low data-ready line: arms its falling edge for
// `func(irq, context, arg)`, or disarms it. False without a pin (0) or when
// the pin cannot be armed.
static inline bool tav_arch_drdy_attach(uint32_t pinset, xcpt_t func, void *arg)
{
	return pinset != 0 && tav_arch_gpiosetevent(pinset, false, true, true, func, arg) == 0;
}

static inline bool tav_arch_drdy_detach(uint32_t pinset)
{
	return pinset != 0 && tav_arch_gpiosetevent(pinset, false, false, false, nullptr, nullptr) == 0;
}

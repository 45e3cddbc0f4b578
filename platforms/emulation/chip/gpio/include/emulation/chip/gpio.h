#pragma once

// GPIO and external-interrupt model behind stm32_configgpio, stm32_gpiowrite,
// stm32_gpioread and stm32_gpiosetevent (tav_arch/stm32_gpio.h), plus the
// test side: read any pin, drive any input, read a pin's history.
//
// Pin level:
//   output push-pull   the output latch
//   output open-drain  low while the latch is low, else the released level
//   input, alternate   the released level
//   analog             low (the digital input is off)
// The released level is what an outside driver (a test, a chip model's
// data-ready line) puts on the pin, else the pull-up (high) or low.
// After reset every pin is an unconfigured floating input.
//
// Every level change feeds the pin's external-interrupt line if the line
// follows this pin and the edge is selected; the line's handler then runs on
// the interrupt thread. Pins outside ports A..I are ignored by the calls.
//
// All state is kept under the interrupt-mask lock.

#include <stddef.h>
#include <stdint.h>

namespace emu
{

// Why a history record was made.
enum class GpioCause : uint8_t {
	CONFIG,   // stm32_configgpio (also stm32_gpiosetevent when it sets the pin up)
	WRITE,    // stm32_gpiowrite changed the level
	DRIVE,    // gpio_drive or gpio_release changed the level
};

struct GpioRecord {
	uint64_t at_us;   // emulated time
	uint32_t cfg;     // the pin's set-up at that time (0: never configured)
	bool level;       // the level after the change
	GpioCause cause;
};

// Records kept per pin; older ones are dropped (and counted).
constexpr size_t GPIO_HISTORY_DEPTH = 256;

// Every pin back to reset, histories empty, every interrupt line disarmed.
// Listeners stay registered.
void gpio_reset();

// The pin's current set-up (0 while never configured since reset).
uint32_t gpio_config(uint32_t pin);

// The pin's level.
bool gpio_level(uint32_t pin);

// True while the microcontroller drives the pin low as an output: a chip
// select asserted.
bool gpio_driven_low(uint32_t pin);

// Puts a level on the pin from outside. Refused (false) for a push-pull
// output, which drives the pin itself.
bool gpio_drive(uint32_t pin, bool level);

// Stops driving the pin from outside.
void gpio_release(uint32_t pin);

// Copies up to `max` records of the pin, oldest first; returns how many.
size_t gpio_history(uint32_t pin, GpioRecord *out, size_t max);

// Records of the pin dropped because the history was full.
uint32_t gpio_history_dropped(uint32_t pin);

// Called, holding the interrupt-mask lock, after a pin was configured or
// changed level. `pin_id` is the pin's port and pin (GPIO_PIN_ID).
using GpioListener = void (*)(uint32_t pin_id, void *arg);

// At most 8 listeners; false when full.
bool gpio_add_listener(GpioListener fn, void *arg);
void gpio_remove_listener(GpioListener fn, void *arg);

} // namespace emu

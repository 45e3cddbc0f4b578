#pragma once

// GPIO pins and external interrupts of the STM32F4.
//
// A pin code is one 32-bit word that names a pin and, for stm32_configgpio,
// how to set it up:
//
//   bits  0-3   pin number 0..15 (GPIO_PIN0..GPIO_PIN15)
//   bits  4-7   port A..I (GPIO_PORTA..GPIO_PORTI)
//   bit   8     initial output level high (GPIO_OUTPUT_SET; clear = low)
//   bits  9-10  output speed (GPIO_SPEED_2MHz..GPIO_SPEED_100MHz)
//   bit  11     open-drain output (GPIO_OPENDRAIN; clear = push-pull)
//   bits 12-13  pull resistor (GPIO_FLOAT, GPIO_PULLUP, GPIO_PULLDOWN)
//   bits 14-17  alternate function number 0..15 (GPIO_AF(n)), alternate mode only
//   bits 18-20  mode: GPIO_INPUT, GPIO_OUTPUT, GPIO_ALT, GPIO_ANALOG
//   bit  21     input used as an external-interrupt source (GPIO_EXTI)
//   bits 22-31  reserved, zero
//
// The mode field is never zero in a valid code, so 0 can stand for "no pin"
// in board tables.

#include <tav_arch/chip.h>

#include <stdbool.h>
#include <stdint.h>

#define GPIO_PIN_SHIFT      0
#define GPIO_PIN_MASK       (0xFu << GPIO_PIN_SHIFT)
#define GPIO_PIN(n)         ((uint32_t)(n) << GPIO_PIN_SHIFT)
#define GPIO_PIN0           GPIO_PIN(0)
#define GPIO_PIN1           GPIO_PIN(1)
#define GPIO_PIN2           GPIO_PIN(2)
#define GPIO_PIN3           GPIO_PIN(3)
#define GPIO_PIN4           GPIO_PIN(4)
#define GPIO_PIN5           GPIO_PIN(5)
#define GPIO_PIN6           GPIO_PIN(6)
#define GPIO_PIN7           GPIO_PIN(7)
#define GPIO_PIN8           GPIO_PIN(8)
#define GPIO_PIN9           GPIO_PIN(9)
#define GPIO_PIN10          GPIO_PIN(10)
#define GPIO_PIN11          GPIO_PIN(11)
#define GPIO_PIN12          GPIO_PIN(12)
#define GPIO_PIN13          GPIO_PIN(13)
#define GPIO_PIN14          GPIO_PIN(14)
#define GPIO_PIN15          GPIO_PIN(15)

#define GPIO_PORT_SHIFT     4
#define GPIO_PORT_MASK      (0xFu << GPIO_PORT_SHIFT)
#define GPIO_PORT(n)        ((uint32_t)(n) << GPIO_PORT_SHIFT)
#define GPIO_PORTA          GPIO_PORT(0)
#define GPIO_PORTB          GPIO_PORT(1)
#define GPIO_PORTC          GPIO_PORT(2)
#define GPIO_PORTD          GPIO_PORT(3)
#define GPIO_PORTE          GPIO_PORT(4)
#define GPIO_PORTF          GPIO_PORT(5)
#define GPIO_PORTG          GPIO_PORT(6)
#define GPIO_PORTH          GPIO_PORT(7)
#define GPIO_PORTI          GPIO_PORT(8)
#define GPIO_NPORTS         9

// Port and pin only: the identity of a pin whatever its set-up.
#define GPIO_PIN_ID_MASK    (GPIO_PORT_MASK | GPIO_PIN_MASK)
#define GPIO_PIN_ID(code)   ((code) & GPIO_PIN_ID_MASK)

#define GPIO_OUTPUT_CLEAR   0u
#define GPIO_OUTPUT_SET     (1u << 8)

#define GPIO_SPEED_SHIFT    9
#define GPIO_SPEED_MASK     (3u << GPIO_SPEED_SHIFT)
#define GPIO_SPEED_2MHz     (0u << GPIO_SPEED_SHIFT)
#define GPIO_SPEED_25MHz    (1u << GPIO_SPEED_SHIFT)
#define GPIO_SPEED_50MHz    (2u << GPIO_SPEED_SHIFT)
#define GPIO_SPEED_100MHz   (3u << GPIO_SPEED_SHIFT)

#define GPIO_PUSHPULL       0u
#define GPIO_OPENDRAIN      (1u << 11)

#define GPIO_PUPD_SHIFT     12
#define GPIO_PUPD_MASK      (3u << GPIO_PUPD_SHIFT)
#define GPIO_FLOAT          (0u << GPIO_PUPD_SHIFT)
#define GPIO_PULLUP         (1u << GPIO_PUPD_SHIFT)
#define GPIO_PULLDOWN       (2u << GPIO_PUPD_SHIFT)

#define GPIO_AF_SHIFT       14
#define GPIO_AF_MASK        (0xFu << GPIO_AF_SHIFT)
#define GPIO_AF(n)          ((uint32_t)(n) << GPIO_AF_SHIFT)

#define GPIO_MODE_SHIFT     18
#define GPIO_MODE_MASK      (7u << GPIO_MODE_SHIFT)
#define GPIO_INPUT          (1u << GPIO_MODE_SHIFT)
#define GPIO_OUTPUT         (2u << GPIO_MODE_SHIFT)
#define GPIO_ALT            (3u << GPIO_MODE_SHIFT)
#define GPIO_ANALOG         (4u << GPIO_MODE_SHIFT)

#define GPIO_EXTI           (1u << 21)

#define GPIO_RESERVED_MASK  0xFFC00000u

// External-interrupt vectors: lines 0..4 have one each, lines 5..9 and
// 10..15 share one. Vector numbers count the 16 processor exceptions first.
#define STM32_IRQ_EXTI0     (16 + 6)
#define STM32_IRQ_EXTI1     (16 + 7)
#define STM32_IRQ_EXTI2     (16 + 8)
#define STM32_IRQ_EXTI3     (16 + 9)
#define STM32_IRQ_EXTI4     (16 + 10)
#define STM32_IRQ_EXTI95    (16 + 23)
#define STM32_IRQ_EXTI1510  (16 + 40)

#ifdef __cplusplus
extern "C" {
#endif

// Sets a pin up as the code says. An output takes its initial level before it
// starts driving. Returns 0, or -EINVAL for a code that names no valid set-up.
int stm32_configgpio(uint32_t cfgset);

// Sets the output level of a pin (it shows on the pin while it is an output).
void stm32_gpiowrite(uint32_t pinset, bool value);

// The level on the pin.
bool stm32_gpioread(uint32_t pinset);

// Arms the pin's external-interrupt line: `func(irq, context, arg)` runs in
// interrupt context on each selected edge. With an edge selected and a
// handler, the pin is first set up as `pinset` says; the line then follows
// this pin (a line serves one port at a time, so another port's pin with the
// same number loses it). With no edge or no handler the line is disarmed, if
// this pin holds it. `event` also requests a wake-up event. Returns 0 or
// -EINVAL.
int stm32_gpiosetevent(uint32_t pinset, bool risingedge, bool fallingedge, bool event,
		       xcpt_t func, void *arg);

#ifdef __cplusplus
}
#endif

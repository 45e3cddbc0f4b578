#pragma once

// The board's pins, buses and fixed sizes, and its hooks that only the
// operating system and the board's own code call.

#include <tav_arch/stm32_gpio.h>

#include <stdbool.h>
#include <stdint.h>

// LED 0: push-pull, active low; it starts off (high).
#define GPIO_LED0 (GPIO_OUTPUT | GPIO_PUSHPULL | GPIO_SPEED_50MHz | GPIO_OUTPUT_SET | GPIO_PORTB | GPIO_PIN3)
#define BOARD_LED_COUNT 1

// The 8 PWM outputs as plain outputs, driven low: the safe state before the
// timers take them over and before a reset.
#define BOARD_PWM_GPIO(port_pin) (GPIO_OUTPUT | GPIO_PUSHPULL | GPIO_SPEED_2MHz | GPIO_OUTPUT_CLEAR | (port_pin))
#define GPIO_PWM_SAFE1 BOARD_PWM_GPIO(GPIO_PORTB | GPIO_PIN1)
#define GPIO_PWM_SAFE2 BOARD_PWM_GPIO(GPIO_PORTB | GPIO_PIN0)
#define GPIO_PWM_SAFE3 BOARD_PWM_GPIO(GPIO_PORTA | GPIO_PIN8)
#define GPIO_PWM_SAFE4 BOARD_PWM_GPIO(GPIO_PORTA | GPIO_PIN3)
#define GPIO_PWM_SAFE5 BOARD_PWM_GPIO(GPIO_PORTA | GPIO_PIN2)
#define GPIO_PWM_SAFE6 BOARD_PWM_GPIO(GPIO_PORTA | GPIO_PIN1)
#define GPIO_PWM_SAFE7 BOARD_PWM_GPIO(GPIO_PORTC | GPIO_PIN8)
#define GPIO_PWM_SAFE8 BOARD_PWM_GPIO(GPIO_PORTC | GPIO_PIN9)
#define BOARD_PWM_OUTPUTS 8

// Analog inputs of the board ADC, set up in this order.
#define GPIO_ADC_PC0 (GPIO_ANALOG | GPIO_PORTC | GPIO_PIN0)
#define GPIO_ADC_PC5 (GPIO_ANALOG | GPIO_PORTC | GPIO_PIN5)
#define GPIO_ADC_PC2 (GPIO_ANALOG | GPIO_PORTC | GPIO_PIN2)
#define GPIO_ADC_PC1 (GPIO_ANALOG | GPIO_PORTC | GPIO_PIN1)

// The board ADC: converter 1, sampling channel 0 and the four analog inputs
// above: 10 (PC0, battery voltage), 11 (PC1), 12 (PC2), 15 (PC5, battery
// current).
#define BOARD_ADC_BASE     0x40012000u
#define BOARD_ADC_CHANNELS ((1u << 0) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 15))

// Port C pin 14: alternate function 2 with pull-up.
#define GPIO_PC14_AF2 (GPIO_ALT | GPIO_AF(2) | GPIO_PULLUP | GPIO_PORTC | GPIO_PIN14)

// The PPM input: timer 3 channel 2, alternate function 2 with pull-up.
#define GPIO_PPM_IN (GPIO_ALT | GPIO_AF(2) | GPIO_PULLUP | GPIO_PORTB | GPIO_PIN5)

// USB supply sense: high while the USB cable powers the board.
#define GPIO_OTGFS_VBUS (GPIO_INPUT | GPIO_FLOAT | GPIO_PORTA | GPIO_PIN9)

// SPI chip selects: push-pull outputs, high (deselected) at start.
#define BOARD_SPI_CS(port_pin) (GPIO_OUTPUT | GPIO_PUSHPULL | GPIO_SPEED_50MHz | GPIO_OUTPUT_SET | (port_pin))
#define GPIO_SPI1_CS_BMI270     BOARD_SPI_CS(GPIO_PORTB | GPIO_PIN4)
#define GPIO_SPI1_CS_LPS22HB    BOARD_SPI_CS(GPIO_PORTA | GPIO_PIN4)
#define GPIO_SPI2_CS_ICM42688P  BOARD_SPI_CS(GPIO_PORTC | GPIO_PIN3)
#define GPIO_SPI2_CS_BMP280     BOARD_SPI_CS(GPIO_PORTB | GPIO_PIN12)
#define GPIO_SPI3_CS_SDCARD     BOARD_SPI_CS(GPIO_PORTC | GPIO_PIN13)

// Data ready of the ICM42688P: an edge-interrupt input.
#define GPIO_SPI2_DRDY_ICM42688P (GPIO_INPUT | GPIO_FLOAT | GPIO_EXTI | GPIO_PORTC | GPIO_PIN4)

// Device-type numbers of the SPI sensors' drivers.
#define BOARD_DEVTYPE_BMI270    0x37
#define BOARD_DEVTYPE_LPS22HB   0x60
#define BOARD_DEVTYPE_ICM42688P 0x26
#define BOARD_DEVTYPE_BMP280    0x3f

// The OS's device id of MMC/SD slot 0.
#define BOARD_SPIDEV_MMCSD0 0x00010000u

// The DMA-capable pool: 128-byte granules, 64-byte aligned.
#define BOARD_DMA_ALLOC_POOL_SIZE 5120
#define BOARD_DMA_GRANULE_LOG2    7
#define BOARD_DMA_ALIGN_LOG2      6

struct spi_dev_s;
struct usbdev_s;

#ifdef __cplusplus
extern "C" {
#endif

// Chip selects of the SPI table, sensor power on for every bus.
void stm32_spiinitialize(void);

// The OS's LED events: event 1 switches LED 0, others are ignored.
void board_autoled_initialize(void);
void board_autoled_on(int event);
void board_autoled_off(int event);

// The USB device was suspended or resumed; nothing to do on this board.
void stm32_usbsuspend(struct usbdev_s *dev, bool resume);

#ifdef __cplusplus
}
#endif

#pragma once

// Services every board provides to the platform: reset preparation, the
// DMA-capable memory pool, the LEDs, SPI sensor power, USB supply sense and
// the flash sectors of the parameter store.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// One flash sector of the parameter store; a map of them ends with an
// all-zero entry.
typedef struct {
	uint16_t page;
	uint32_t size;
	uint32_t address;
} sector_descriptor_t;

#ifdef __cplusplus
extern "C" {
#endif

// The sectors the parameter store may use.
extern const sector_descriptor_t board_flash_sector_map[];

// Puts the outputs in their safe state; with status >= 0 (a reset follows)
// then holds them there for 400 ms.
void board_on_reset(int status);

// The DMA-capable pool: set-up (0, or -ENOMEM), allocation and release of
// `size` bytes, and its usage (total size, bytes in use, highest use seen).
int board_dma_alloc_init(void);
void *board_dma_alloc(size_t size);
void board_dma_free(void *ptr, size_t size);
int board_get_dma_usage(uint16_t *dma_total, uint16_t *dma_used, uint16_t *dma_peak_used);

// The FAT file system's transfer buffers come from the same pool.
void *fat_dma_alloc(size_t size);
void fat_dma_free(void *memory, size_t size);

// The board LEDs; numbers the board does not have are ignored.
void led_init(void);
void led_on(int led);
void led_off(int led);
void led_toggle(int led);

// Writes `enable` to the power pin of every SPI bus in the mask (bit bus - 1).
void board_control_spi_sensors_power(bool enable, int bus_mask);
// Sets the SPI power pins up as outputs.
void board_control_spi_sensors_power_configgpio(void);

// 0 while the USB supply is present, else 1.
int board_read_VBUS_state(void);

#ifdef __cplusplus
}
#endif

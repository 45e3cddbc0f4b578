#pragma once

// The STM32F4's SPI buses 1..3 and the board's chip-select hooks.

#include <tav_arch/spi.h>

#ifdef __cplusplus
extern "C" {
#endif

// The handle of SPI bus 1, 2 or 3 (the same one on every call), or null for
// another number or a bus that cannot be brought up.
struct spi_dev_s *stm32_spibus_initialize(int bus);

// Provided by the board: drive the chip select of `devid` on bus N to the
// inverse of `selected` (active low), and tell whether a device is there.
// The bus's select and status operations call them.
void stm32_spi1select(struct spi_dev_s *dev, uint32_t devid, bool selected);
void stm32_spi2select(struct spi_dev_s *dev, uint32_t devid, bool selected);
void stm32_spi3select(struct spi_dev_s *dev, uint32_t devid, bool selected);
uint8_t stm32_spi1status(struct spi_dev_s *dev, uint32_t devid);
uint8_t stm32_spi2status(struct spi_dev_s *dev, uint32_t devid);
uint8_t stm32_spi3status(struct spi_dev_s *dev, uint32_t devid);

#ifdef __cplusplus
}
#endif

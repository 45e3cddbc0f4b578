// The board's application start, called once by the OS's shell before it
// runs the start-up script: the platform's services, then the board's own
// devices. No step stops the start: a failure is logged and, where it
// matters for flying, shown by lighting LED 0; the start-up script runs in
// any case.

#include "board_config.h"

#include <drivers/drv_hrt.h>
#include <drivers/drv_led.h>
#include <nuttx/arch.h>
#include <nuttx/board.h>
#include <parameters/flashparams/flashfs.h>
#include <tav_arch/board_crashdump.h>
#include <tav_arch/stm32_spi.h>
#include <tav_arch/stm32_uart.h>
#include <tav_platform_common/board_common.h>
#include <tav_platform_common/init.h>

#include <syslog.h>

namespace
{
constexpr uint32_t kSpiFrequency = 10000000;
constexpr useconds_t kSpiSettleUs = 20;

hrt_call serial_dma_call;

// Runs in the timer interrupt every millisecond.
void serial_dma_poll(void *arg)
{
	(void)arg;
	stm32_serial_dma_poll();
}

// Brings an SPI bus up at 10 MHz, 8-bit words, mode 3, and lets it settle.
// Null when the bus cannot be brought up: that is logged and LED 0 lit.
spi_dev_s *spi_start(int bus)
{
	spi_dev_s *spi = stm32_spibus_initialize(bus);

	if (spi == nullptr) {
		syslog(LOG_ERR, "[boot] FAILED to initialize SPI port %d\n", bus);
		led_on(0);
		return nullptr;
	}

	SPI_SETFREQUENCY(spi, kSpiFrequency);

	if (spi->ops->setbits != nullptr) {
		SPI_SETBITS(spi, 8);
	}

	if (spi->ops->setmode != nullptr) {
		SPI_SETMODE(spi, SPIDEV_MODE3);
	}

	up_udelay(kSpiSettleUs);
	return spi;
}

// The SD card slot on SPI bus 3; without a bus handle there is nothing to
// bind it to.
void sd_card_start()
{
	spi_dev_s *spi = stm32_spibus_initialize(3);

	if (spi == nullptr) {
		syslog(LOG_ERR, "[boot] FAILED to initialize SPI port %d\n", 3);
		led_on(0);

	} else {
		const int ret = mmcsd_spislotinitialize(0, 0, spi);

		if (ret != 0) {
			syslog(LOG_ERR, "[boot] FAILED to bind SPI port 3 to the SD card slot (%d)\n", ret);
			led_on(0);
		}
	}

	up_udelay(kSpiSettleUs);
}
} // namespace

extern "C" int board_app_initialize(uintptr_t arg)
{
	(void)arg;

	// Whatever fails here, the other services still start.
	const int platform_ret = tav_platform_init();

	if (platform_ret < 0) {
		syslog(LOG_ERR, "[boot] FAILED to register the console buffer (%d)\n", platform_ret);
	}

	if (board_dma_alloc_init() < 0) {
		syslog(LOG_ERR, "DMA alloc FAILED\n");
	}

	// Received serial bytes are handed on at least every millisecond.
	hrt_call_every(&serial_dma_call, 1000, 1000, serial_dma_poll, nullptr);

	drv_led_start();
	led_off(0);

	// Lit only now that the LED has been switched off at its start.
	if (platform_ret < 0) {
		led_on(0);
	}

	// A crash record not yet saved: announced, shown after the second boot
	// that finds it, and the boot menu offered when a key is waiting.
	if (board_hardfault_init(2, true) != 0) {
		led_on(0);
	}

	spi_start(1);
	spi_start(3);
	sd_card_start();

	// Without it the parameters stay at their defaults. LED 1 would show it;
	// this board has only LED 0.
	const int flash_ret = parameter_flashfs_init(board_flash_sector_map, nullptr, 0);

	if (flash_ret != 0) {
		syslog(LOG_ERR, "[boot] FAILED to init params in FLASH %d\n", flash_ret);
		led_on(1);
	}

	tav_platform_configure();

	return 0;
}

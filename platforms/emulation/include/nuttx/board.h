#pragma once

// Board hooks the operating system calls. The board provides them; the
// emulation has defaults for a build without a board.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Early initialisation, before tasks run.
void stm32_boardinitialize(void);
// The application initialisation (BOARDIOC_INIT).
int board_app_initialize(uintptr_t arg);
// The reset request (BOARDIOC_RESET): ends in up_systemreset().
int board_reset(int status);
// Binds MMC/SD slot `slotno` of device `minor` to an SPI bus: "/dev/mmcsd0"
// appears when a card is in the slot.
int mmcsd_spislotinitialize(int minor, int slotno, void *spi);

#ifdef __cplusplus
}
#endif

#pragma once

// Board hooks the operating system calls. The board provides them (the
// emulation has defaults for a build without a board).

#include <stdint.h>

struct tcb_s;

#ifdef __cplusplus
extern "C" {
#endif

// Early initialisation, before tasks run.
void stm32_boardinitialize(void);
// The application initialisation (BOARDIOC_INIT).
int board_app_initialize(uintptr_t arg);
// The reset request (BOARDIOC_RESET): ends in up_systemreset().
int board_reset(int status);
// Puts the outputs in their safe state before a reset; for status >= 0 (a
// reset is coming) it then holds them there for 400 ms.
void board_on_reset(int status);
// An orderly reboot, asked for by the shell's `reboot` (`reboot -b`: into the
// boot loader): the firmware carries it out once its shutdown hooks and locks
// allow. 0 or a negative errno. Without firmware that provides it the board
// resets at once.
int board_reboot_request(int to_bootloader);
// The crash hook: the OS calls it when the processor faults or an
// assertion fails, with the stack pointer of the failing context, the running
// task, and the file and line of a failed assertion (null and 0 for a fault).
// It records what it can and resets the board; it does not return.
void board_crashdump(uintptr_t currentsp, struct tcb_s *tcb, const char *filename, int lineno);
// Binds MMC/SD slot `slotno` of device `minor` to an SPI bus: "/dev/mmcsd0"
// appears when a card is in the slot.
int mmcsd_spislotinitialize(int minor, int slotno, void *spi);

#ifdef __cplusplus
}
#endif

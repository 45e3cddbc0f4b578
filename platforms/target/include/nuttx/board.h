/*
 * Declares the board's start-up, reset and crash-dump hooks with C linkage; main() calls
 * stm32_boardinitialize() before it starts the OS.
 */
#pragma once

// Board hooks the OS calls; the board provides them.

#include <stdint.h>

// An incomplete type is enough here, because board_crashdump() takes only a pointer.
struct tcb_s;

#ifdef __cplusplus
extern "C" {
#endif

void stm32_boardinitialize(void);
int board_app_initialize(uintptr_t arg);
int board_reset(int status);
void board_on_reset(int status);
int board_reboot_request(int to_bootloader);
void board_crashdump(uintptr_t currentsp, struct tcb_s *tcb, const char *filename, int lineno);
int mmcsd_spislotinitialize(int minor, int slotno, void *spi);

#ifdef __cplusplus
}
#endif

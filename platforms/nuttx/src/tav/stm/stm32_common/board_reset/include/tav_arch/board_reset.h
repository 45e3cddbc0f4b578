#pragma once

// The board's reset path: a marker for the boot loader in RTC backup
// register 0, the safe output state, then the processor's reset.

#include <stdint.h>

// Marker words in RTC backup register 0: the hand-shake with the boot loader.
#define RTC_BKP_MARKER_CLEAR 0x00000000u
#define RTC_BKP_MARKER_BOOT_TO_BL 0x4c4f4144u        // stay in the boot loader
#define RTC_BKP_MARKER_BOOT_TO_VALID_APP 0x41505031u // boot the application
#define RTC_BKP_MARKER_CAN_BL 0x43414e00u            // CAN boot loader, low byte = node id
#define RTC_BKP_MARKER_RTC_BOOT_FWOK 0x46574f4bu     // last firmware start was good

enum reset_mode_e {
	BOARD_RESET_MODE_CLEAR = 0,
	BOARD_RESET_MODE_BOOT_TO_BL = 1,
	BOARD_RESET_MODE_BOOT_TO_VALID_APP = 2,
	BOARD_RESET_MODE_CAN_BL = 3,
	BOARD_RESET_MODE_RTC_BOOT_FWOK = 4,
};

#ifdef __cplusplus
extern "C" {
#endif

// Writes the mode's marker into backup register 0 (for the CAN boot loader
// with arg's bits above the low byte). 0, or -1 for an unknown mode (nothing
// written).
int board_configure_reset(enum reset_mode_e mode, uint32_t arg);

// Resets the board; status 1 resets into the boot loader. Never returns in
// a task.
int board_reset(int status);

#ifdef __cplusplus
}
#endif

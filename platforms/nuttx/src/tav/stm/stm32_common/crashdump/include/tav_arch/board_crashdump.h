#pragma once

// The board's side of the hard-fault log: the crash hook that records a
// crash (board_crashdump, declared with the other board hooks in
// <nuttx/board.h>) and the boot-time check of the record.

#ifdef __cplusplus
extern "C" {
#endif

// Sets up the battery-backed files and reports a pending crash record.
// 0 when none is pending, 1 when one is; -EIO when the reboot counter cannot
// be read or written, -ENOSPC when it ran over (it starts again at 0). The
// record is shown on the console once more than `display_to_console` boots
// found it uncommitted (never when it is INT_MAX) or when, with
// `allow_prompt`, a key is waiting on the console; a waiting key also opens
// the boot menu (continue, clear, dump).
int board_hardfault_init(int display_to_console, bool allow_prompt);

#ifdef __cplusplus
}
#endif

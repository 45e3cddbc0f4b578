#pragma once

// board_hardfault_init on console descriptors of the caller's choice.

namespace crashdump
{
// As board_hardfault_init, reading keys from `in_fd` (only when it is a
// terminal) and writing the report, the record and the menu to `out_fd`.
int boot_check(int display_to_console, bool allow_prompt, int in_fd, int out_fd);
} // namespace crashdump

#pragma once

// Booting the board: the process entry uses it, and system tests use it to
// run a whole board inside the test process on a simulated clock.

#include <stdint.h>
#include <string>

namespace emu
{

struct BoardOptions {
	std::string instance_dir;       // created when missing
	std::string romfs_dir;          // empty: the build's staged ROM file system
	enum class Clock { FromConfig, Real, Simulated } clock{Clock::FromConfig};
	// The console: the process's standard streams, or a buffer that the test
	// writes to and reads from (console_write / console_read).
	bool stdio_console{false};
	// In-process: the end of the boot (a reset, or the end of the console
	// input) is recorded instead of ending the process.
	bool in_process{true};
	// False: a bare OS. The shell runs the start-up script without calling
	// the board's application start (BOARDIOC_INIT) first, for tests that
	// start the single services they test themselves.
	bool app_init{true};
};

// Boots: instance, clocks, backup registers, SD card, file systems, tasks
// 0..3 (idle, hpwork, lpwork, init). Returns 0 or a negative errno.
int board_boot(const BoardOptions &options);
// In-process only: ends every task and forgets the board's state, so that the
// next board_boot starts afresh. Firmware's own static state stays.
void board_shutdown();
// Ends the boot with an exit status (0x52 reset, 0x42 into the boot loader, 0
// at the end of the console input): instance files are flushed first. In a
// process the process exits; in-process the status is recorded and the calling
// emulated task ends.
void board_end(int status);
// True once the boot ended; `status` gets its exit status.
bool board_ended(int *status);
// Process mode: waits until the boot ends and returns its status.
int board_wait_end();
// True once the start-up script has run (the shell then gives its prompt).
bool board_started();
// Lets the boot reach the end of the start-up script, at most `max_us` of
// emulated time: on a simulated clock by advancing it in 1 ms steps, on a
// real one by waiting. True once the script has run.
bool board_run_until_started(uint64_t max_us = 60000000);
// Runs `fn` before the board ends (flushing instance files).
void board_at_end(void (*fn)(void));

// Console of an in-process board.
void console_write(const std::string &text);
void console_close_input();
// The console output since the last read.
std::string console_read();

} // namespace emu

// The boot-time check of the crash record: the battery-backed files, the
// report of a pending record, the reboot counter and the boot menu.

#include "boot_check.h"

#include <tav_arch/board_crashdump.h>

#include <systemlib/hardfault_log.h>
#include <tav_arch/stm32_bbsram.h>
#include <tav_platform_common/posix.h>

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace
{
const char *const kCaller = "boot";

// The board's console.
constexpr int kConsoleIn = 0;
constexpr int kConsoleOut = 1;

class Console
{
public:
	Console(int in_fd, int out_fd) : _in(in_fd), _out(out_fd) {}

	void say(const char *text) { (void)tav_write(_out, text, strlen(text)); }

	// A line after the caller's name: "[boot] ...".
	void report(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		char text[160];
		const int n = snprintf(text, sizeof(text), "[%s] ", kCaller);
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(text + n, sizeof(text) - (size_t)n, fmt, ap);
		va_end(ap);
		say(text);
	}

	// Only a terminal has an operator behind it: input from a pipe or a file
	// holds commands for the shell, not answers to the menu.
	bool interactive() const
	{
		struct termios attributes;
		return tcgetattr(_in, &attributes) == 0;
	}

	int waiting() const
	{
		int n = 0;
		return tav_ioctl(_in, FIONREAD, (unsigned long)(uintptr_t)&n) < 0 ? 0 : n;
	}

	// The next character that is not a blank or a line end; false at the end
	// of the input (or a failed read).
	bool key(char *c)
	{
		do {
			if (tav_read(_in, c, 1) != 1) {
				return false;
			}
		} while (*c == '\n' || *c == '\r' || *c == ' ' || *c == '\t');

		return true;
	}

	void dump() { hardfault_write(kCaller, _out, HARDFAULT_DISPLAY_FORMAT, false); }

private:
	int _in;
	int _out;
};

// The menu, until the operator continues the boot. The end of the input
// continues it too: no one is left to answer.
void boot_menu(Console &console)
{
	for (;;) {
		console.say("\nEnter B - Continue booting\nEnter C - Clear the fault log\nEnter D - Dump fault log\n\n?>");
		char c = 0;

		if (!console.key(&c)) {
			return;
		}

		const char echo[3] = {c, '\n', '\0'};
		console.say(echo);

		switch (c) {
		case 'B':
		case 'b':
			return;

		case 'C':
		case 'c':
			hardfault_rearm(kCaller);
			hardfault_increment_reboot(kCaller, true);
			break;

		case 'D':
		case 'd':
			console.dump();
			break;

		default:
			break;
		}
	}
}
} // namespace

namespace crashdump
{
int boot_check(int display_to_console, bool allow_prompt, int in_fd, int out_fd)
{
	Console console(in_fd, out_fd);
	static const int sizes[] = HARDFAULT_BBSRAM_FILE_SIZES;
	const int files = stm32_bbsraminitialize(HARDFAULT_BBSRAM_DEVPATH, sizes);

	if (files < 0) {
		console.report("Battery-backed files not available (%d)\n", files);
	}

	if (hardfault_check_status(kCaller) != 0) {
		return 0;
	}

	console.report("There is a hard fault logged. Hold down the SPACE BAR, while booting to review!\n");
	const int count = hardfault_increment_reboot(kCaller, false);

	if (count < 0) {
		return -EIO;
	}

	if (count > HARDFAULT_MAX_REBOOTS) {
		hardfault_increment_reboot(kCaller, true);
		return -ENOSPC;
	}

	const bool key = allow_prompt && console.interactive() && console.waiting() > 0;

	if (display_to_console >= count && !key) {
		return 1;
	}

	if (display_to_console != INT_MAX) {
		console.dump();
	}

	console.report("There were %d reboots with Hard fault that were not committed to disk%s\n", count,
		       key ? " - Boot halted Due to Key Press\n" : "");

	if (key) {
		boot_menu(console);
	}

	return 1;
}
} // namespace crashdump

extern "C" int board_hardfault_init(int display_to_console, bool allow_prompt)
{
	return crashdump::boot_check(display_to_console, allow_prompt, kConsoleIn, kConsoleOut);
}

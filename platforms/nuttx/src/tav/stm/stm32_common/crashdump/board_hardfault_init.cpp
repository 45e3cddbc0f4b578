// The boot-time check of the crash record: the battery-backed files, the
// report of a pending record, the reboot counter and the boot menu.

#include <tav_arch/board_crashdump.h>

#include <systemlib/hardfault_log.h>
#include <tav_arch/stm32_bbsram.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/ioctl.h>

namespace
{
const char *const kCaller = "boot";
constexpr int kConsoleIn = 0;
constexpr int kConsoleOut = 1;

void say(const char *text)
{
	(void)tav_write(kConsoleOut, text, strlen(text));
}

// The menu, until the operator continues the boot. The end of the console
// input continues it too: no one is left to answer.
void boot_menu()
{
	for (;;) {
		say("\nEnter B - Continue booting\nEnter C - Clear the fault log\nEnter D - Dump fault log\n\n?>");
		char c = 0;

		do {
			if (tav_read(kConsoleIn, &c, 1) != 1) {
				return;
			}
		} while (c == '\n' || c == '\r' || c == ' ' || c == '\t');

		const char echo[3] = {c, '\n', '\0'};
		say(echo);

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
			hardfault_write(kCaller, kConsoleOut, HARDFAULT_DISPLAY_FORMAT, false);
			break;

		default:
			break;
		}
	}
}
} // namespace

extern "C" int board_hardfault_init(int display_to_console, bool allow_prompt)
{
	static const int sizes[] = HARDFAULT_BBSRAM_FILE_SIZES;
	const int files = stm32_bbsraminitialize(HARDFAULT_BBSRAM_DEVPATH, sizes);

	if (files < 0) {
		tav_log_raw(TAV_LOG_LEVEL_ERROR, "[%s] Battery-backed files not available (%d)\n", kCaller, files);
	}

	if (hardfault_check_status(kCaller) != 0) {
		return 0;
	}

	tav_log_raw(TAV_LOG_LEVEL_INFO,
		    "[%s] There is a hard fault logged. Hold down the SPACE BAR, while booting to review!\n", kCaller);

	const int count = hardfault_increment_reboot(kCaller, false);

	if (count < 0) {
		return -EIO;
	}

	if (count > HARDFAULT_MAX_REBOOTS) {
		hardfault_increment_reboot(kCaller, true);
		return -ENOSPC;
	}

	int waiting = 0;

	if (tav_ioctl(kConsoleIn, FIONREAD, (unsigned long)(uintptr_t)&waiting) < 0) {
		waiting = 0;
	}

	const bool key = allow_prompt && waiting > 0;

	if (display_to_console >= count && !key) {
		return 1;
	}

	if (display_to_console != INT_MAX) {
		hardfault_write(kCaller, kConsoleOut, HARDFAULT_DISPLAY_FORMAT, false);
	}

	tav_log_raw(TAV_LOG_LEVEL_INFO, "[%s] There were %d reboots with Hard fault that were not committed to disk%s\n",
		    kCaller, count, key ? " - Boot halted Due to Key Press\n" : "");

	if (key) {
		boot_menu();
	}

	return 1;
}

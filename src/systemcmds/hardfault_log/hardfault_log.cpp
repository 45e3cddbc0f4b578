// The hardfault_log command, the status check, the re-arm and the reboot
// counter of the hard-fault log.

#include "hardfault_internal.h"

#include <systemlib/hardfault_log.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>
#include <tav_platform_common/posix.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace hardfault
{

void message(const char *caller, const char *fmt, ...)
{
	// The message is cut to 119 characters plus the terminator, so the tail of a longer one is
	// lost, its newline included.
	char text[120];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	tav_log_raw(TAV_LOG_LEVEL_INFO, "[%s] %s", caller, text);
}

int open_record(const char *caller, bbsram_desc_s *desc, bool quiet)
{
	const int fd = tav_open(HARDFAULT_PATH, O_RDONLY);

	if (fd < 0) {
		if (!quiet) {
			message(caller, "Failed to open Fault Log file [%s] (%d)\n", HARDFAULT_PATH, errno);
		}

		return -ENOENT;
	}

	// The descriptor carries the last write time, which never_written() uses to tell a real record
	// from an empty file and which gives the log its timestamps.
	if (tav_ioctl(fd, STM32_BBSRAM_GETDESC_IOCTL, (unsigned long)(uintptr_t)desc) < 0) {
		if (!quiet) {
			message(caller, "Failed to read the descriptor of [%s] (%d)\n", HARDFAULT_PATH, errno);
		}

		// On failure the caller gets only an error code, so the descriptor has to be closed here.
		tav_close(fd);
		return -EIO;
	}

	return fd;
}

bool format_time(const struct timespec &t, const char *format, char *out, size_t size)
{
	struct tm tt {};
	const time_t seconds = t.tv_sec;

	if (gmtime_r(&seconds, &tt) == nullptr) {
		return false;
	}

	// strftime returns 0 when the text and its terminator do not fit, and `out` must not be used
	// then. The formats used for the log give 19 characters, which fit the 32-byte buffers.
	return strftime(out, size, format, &tt) > 0;
}

} // namespace hardfault

using namespace hardfault;

extern "C" {

int hardfault_check_status(const char *caller)
{
	bbsram_desc_s desc {};
	const int fd = open_record(caller, &desc, false);

	if (fd < 0) {
		return fd;
	}

	tav_close(fd);

	if (never_written(desc)) {
		// A file that holds nothing: make sure it is armed.
		hardfault_rearm(caller);
		// A positive 1 keeps "nothing recorded" apart from the negative errors, while 0 means a
		// record is pending.
		return 1;
	}

	return 0;
}

int hardfault_rearm(const char *caller)
{
	// Deleting the file drops the record for good, so hardfault_commit() calls this only after the
	// text has been written out.
	if (tav_unlink(HARDFAULT_PATH) < 0) {
		message(caller, "Failed to re-arm Fault Log (%d)\n", errno);
		return -EIO;
	}

	message(caller, "Fault Log is Armed\n");
	return 0;
}

int hardfault_increment_reboot(const char *caller, bool reset)
{
	const int fd = tav_open(HARDFAULT_REBOOT_PATH, O_RDWR);

	if (fd < 0) {
		message(caller, "Failed to open the reboot counter [%s] (%d)\n", HARDFAULT_REBOOT_PATH, errno);
		return -EIO;
	}

	// A counter that was never written counts 0.
	uint8_t raw[4] {};
	// Zero bytes read is a valid start and leaves `raw` at 0. A partial read, say 2 bytes, is an
	// error, and the counter is then left untouched.
	const ssize_t got = tav_read(fd, raw, sizeof(raw));
	int ret = -EIO;

	if (got == 0 || got == (ssize_t)sizeof(raw)) {
		// The count is stored lowest byte first: bytes 01 02 00 00 are 0x201, which is 513.
		uint32_t count = (uint32_t)raw[0] | (uint32_t)raw[1] << 8 | (uint32_t)raw[2] << 16 | (uint32_t)raw[3] << 24;
		count = reset ? 0 : count + 1;

		for (int i = 0; i < 4; i++) {
			raw[i] = (uint8_t)(count >> (8 * i));
		}

		// The read moved the file position past the counter, so without the seek the new value
		// would not replace the old one.
		if (tav_lseek(fd, 0, SEEK_SET) == 0 && tav_write(fd, raw, sizeof(raw)) == (ssize_t)sizeof(raw)) {
			ret = (int)count;
		}
	}

	if (ret < 0) {
		message(caller, "Failed to update the reboot counter (%d)\n", errno);
	}

	tav_close(fd);
	return ret;
}

int hardfault_log_main(int argc, char *argv[])
{
	const char *self = "hardfault_log";
	const char *verb = argc >= 2 ? argv[1] : nullptr;

	if (verb != nullptr) {
		if (strcmp(verb, "check") == 0) {
			return hardfault_check_status(self);

		} else if (strcmp(verb, "rearm") == 0) {
			return hardfault_rearm(self);

		} else if (strcmp(verb, "commit") == 0) {
			return hardfault_commit(self);

		} else if (strcmp(verb, "count") == 0) {
			return hardfault_increment_reboot(self, false);

		} else if (strcmp(verb, "reset") == 0) {
			// For "count" the new count itself is the exit status. A reset reports plain success
			// as 0.
			const int ret = hardfault_increment_reboot(self, true);
			return ret < 0 ? ret : 0;
		}
	}

	PRINT_MODULE_USAGE_NAME("hardfault_log", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("check", "Check for a pending crash record (exit 0 when there is one)");
	PRINT_MODULE_USAGE_COMMAND_DESCR("rearm", "Delete the crash record");
	PRINT_MODULE_USAGE_COMMAND_DESCR("commit", "Write the record to the SD card and the interrupted flight log");
	PRINT_MODULE_USAGE_COMMAND_DESCR("count", "Count one more reboot with an uncommitted record");
	PRINT_MODULE_USAGE_COMMAND_DESCR("reset", "Set the reboot counter to 0");
	// A bare command exits with 1 and an unknown verb with -EINVAL, so a script can tell the two
	// apart.
	return verb == nullptr ? 1 : -EINVAL;
}

} // extern "C"

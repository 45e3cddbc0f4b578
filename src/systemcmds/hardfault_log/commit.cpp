// hardfault_log commit: the record as a text file on the SD card, appended to
// the flight log that was being written, then the capture re-armed.

#include "hardfault_internal.h"
#include "ulog_append.h"

#include <systemlib/hardfault_log.h>
#include <tav_platform_common/posix.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

using namespace hardfault;

namespace
{
// The flight log named in battery-backed file 3, if any.
void append_to_ulog(const char *caller, int text_fd)
{
	char name[HARDFAULT_MAX_ULOG_FILE_LEN] {};
	const int fd = tav_open(HARDFAULT_ULOG_PATH, O_RDONLY);

	if (fd < 0) {
		return;
	}

	const ssize_t got = tav_read(fd, name, sizeof(name));
	tav_close(fd);

	if (got <= 0) {
		return;
	}

	name[sizeof(name) - 1] = '\0';

	if (name[0] == '\0') {
		return;
	}

	message(caller, "Appending to ULog %s\n", name);
	UlogAppender(caller, text_fd).append(name);
}
} // namespace

extern "C" int hardfault_commit(const char *caller)
{
	bbsram_desc_s desc {};
	const int record = open_record(caller, &desc, false);

	if (record < 0) {
		return record;
	}

	tav_close(record);

	if (never_written(desc)) {
		return -ENOENT;
	}

	char stamp[32];
	char path[64];

	if (!format_time(desc.lastwrite, "%Y_%m_%d_%H_%M_%S", stamp, sizeof(stamp))
	    || snprintf(path, sizeof(path), HARDFAULT_DIRECTORY "/fault_%s.log", stamp) >= (int)sizeof(path)) {
		message(caller, "Failed to name the Fault Log file\n");
		return -ENOMEM;
	}

	const int fd = tav_open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);

	if (fd < 0) {
		const int err = errno;
		message(caller, "Failed to create Fault Log file %s (%d)\n", path, err);
		return -err;
	}

	message(caller, "Saving Fault Log file %s\n", path);
	int ret = hardfault_write(caller, fd, HARDFAULT_FILE_FORMAT, false);

	// The record stays pending when its only copy could not be written.
	if (ret < 0) {
		tav_close(fd);
		return ret;
	}

	append_to_ulog(caller, fd);
	ret = hardfault_rearm(caller);
	tav_close(fd);
	return ret;
}

// The log list file of the log download: one line per log, "<date> <size> <path>"
// (date in seconds since the epoch, size in bytes, the full path). The file sits on
// the SD card, so a line is checked before its path is used: only paths inside the
// log directory are taken.
#pragma once

#include <stdint.h>

namespace log_list
{

static constexpr const char *LOG_ROOT = "/fs/microsd/log";

// A name the list can hold: no control characters (a line break would split a line).
bool listable_name(const char *name);

// A path inside the log directory, without empty, "." or ".." components.
bool inside_log_root(const char *path);

// Parses one line (without its line break); false when it does not parse or its
// path is not inside the log directory or does not fit `path_len` bytes.
bool parse_line(const char *line, uint32_t &date, uint32_t &size, char *path, unsigned path_len);

} // namespace log_list

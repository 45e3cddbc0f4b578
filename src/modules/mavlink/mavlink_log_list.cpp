// The log list file's lines. See mavlink_log_list.h.

#include "mavlink_log_list.h"

#include <stdlib.h>
#include <string.h>

namespace log_list
{

bool listable_name(const char *name)
{
	for (const char *c = name; *c != '\0'; c++) {
		// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
		// negative and count as a control character.
		if ((unsigned char)*c < 0x20 || *c == 0x7f) {
			return false;
		}
	}

	return true;
}

bool inside_log_root(const char *path)
{
	const size_t root_len = strlen(LOG_ROOT);

	// The slash after the root keeps out siblings: "/fs/microsd/logs/a" matches the prefix but
	// goes on with 's'.
	if (strncmp(path, LOG_ROOT, root_len) != 0 || path[root_len] != '/') {
		return false;
	}

	for (const char *c = path + root_len; *c != '\0';) {
		// c points to a '/': the component after it.
		const char *start = c + 1;
		const char *end = strchr(start, '/');
		const size_t len = end != nullptr ? (size_t)(end - start) : strlen(start);

		if (len == 0 || (len == 1 && start[0] == '.') || (len == 2 && start[0] == '.' && start[1] == '.')) {
			return false;
		}

		c = start + len;
	}

	return listable_name(path);
}

static bool parse_number(const char *text, uint32_t &value, const char **rest)
{
	// strtoul by itself would skip leading blanks and take a sign, so a field has to begin with a
	// digit.
	if (*text < '0' || *text > '9') {
		return false;
	}

	char *end = nullptr;
	const unsigned long v = strtoul(text, &end, 10);

	if (*end != ' ' || v > UINT32_MAX) {
		return false;
	}

	value = (uint32_t)v;
	*rest = end + 1;
	return true;
}

bool parse_line(const char *line, uint32_t &date, uint32_t &size, char *path, unsigned path_len)
{
	uint32_t d = 0;
	uint32_t s = 0;
	const char *rest = line;

	// The path is the rest of the line, spaces included.
	if (!parse_number(rest, d, &rest) || !parse_number(rest, s, &rest) || strlen(rest) >= path_len
	    || !inside_log_root(rest)) {
		return false;
	}

	// The outputs stay untouched on failure, and strcpy fits because a path of path_len characters
	// or more was refused above.
	date = d;
	size = s;
	strcpy(path, rest);
	return true;
}

} // namespace log_list

// Output helpers of the shell.
#include "shell_io.h"

#include <tav_platform_common/posix.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string>

namespace emu::shell
{

namespace
{

void vprint(int fd, const char *prefix, const char *suffix, const char *fmt, va_list args)
{
	char buf[256];
	va_list again;
	// vsnprintf uses up `args`, so the second pass for long text needs its own copy.
	va_copy(again, args);
	const int n = vsnprintf(buf, sizeof(buf), fmt, args);
	std::string text(prefix);

	// vsnprintf returns the full length without the terminator, so 256 already means that buf was
	// cut. The text is then formatted again into n + 1 bytes.
	if (n >= static_cast<int>(sizeof(buf))) {
		std::string big(static_cast<size_t>(n) + 1, '\0');
		vsnprintf(&big[0], big.size(), fmt, again);
		big.resize(static_cast<size_t>(n));
		text += big;

	} else if (n > 0) {
		text += buf;
	}

	va_end(again);
	text += suffix;
	write_all(fd, text.data(), text.size());
}

} // namespace

bool write_all(int fd, const void *data, size_t length)
{
	const char *p = static_cast<const char *>(data);

	// A write may take only part of the data, so the loop goes on with the rest. A length of 0
	// succeeds without a write.
	while (length > 0) {
		const ssize_t n = tav_write(fd, p, length);

		if (n < 0 && errno == EINTR) {
			continue;
		}

		// A write of 0 bytes counts as failure, or the loop might never end.
		if (n <= 0) {
			return false;
		}

		p += n;
		length -= static_cast<size_t>(n);
	}

	return true;
}

void print(int fd, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vprint(fd, "", "", fmt, args);
	va_end(args);
}

void error(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vprint(2, "nsh: ", "\n", fmt, args);
	va_end(args);
}

} // namespace emu::shell

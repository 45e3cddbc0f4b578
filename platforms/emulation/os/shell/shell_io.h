#pragma once

// Output of the shell and its built-ins: everything goes through tav_write to
// the calling task's descriptors.

#include <stddef.h>

namespace emu::shell
{

// Writes all bytes (retrying short writes and EINTR); false on an error.
bool write_all(int fd, const void *data, size_t length);

// Formatted output to a descriptor.
void print(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// "nsh: " + message + new line on descriptor 2.
void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace emu::shell

/*
 * Forwards file calls to the host, with a write budget and a seek fault shared by all descriptors
 * and consulted before the real write or seek.
 */
#include "host_files.h"

#include <tav_platform_common/posix.h>

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <unistd.h>

namespace
{

long write_budget = -1;
bool seeks_fail = false;

} // namespace

namespace host_files
{

void limit_writes(long bytes)
{
	write_budget = bytes;
}

void fail_seeks(bool fail)
{
	seeks_fail = fail;
}

void reset()
{
	write_budget = -1;
	seeks_fail = false;
}

} // namespace host_files

int tav_open(const char *path, int flags, ...)
{
	mode_t mode = 0;

	// The mode argument is only passed along with O_CREAT, so it must not be fetched otherwise.
	if (flags & O_CREAT) {
		va_list args;
		va_start(args, flags);
		mode = static_cast<mode_t>(va_arg(args, int));
		va_end(args);
	}

	return open(path, flags, mode);
}

int tav_close(int fd)
{
	return close(fd);
}

ssize_t tav_read(int fd, void *buffer, size_t buflen)
{
	return read(fd, buffer, buflen);
}

ssize_t tav_write(int fd, const void *buffer, size_t buflen)
{
	// With 10 bytes left, a write of 16 stores 10 and returns 10; the budget is then 0 and the
	// next non-empty write stores nothing. errno is set after the real write so that call cannot
	// overwrite it.
	if (write_budget >= 0 && static_cast<long>(buflen) > write_budget) {
		const ssize_t written = write(fd, buffer, static_cast<size_t>(write_budget));
		write_budget = 0;
		errno = ENOSPC;
		return written;
	}

	if (write_budget >= 0) {
		write_budget -= static_cast<long>(buflen);
	}

	return write(fd, buffer, buflen);
}

off_t tav_lseek(int fd, off_t offset, int whence)
{
	if (seeks_fail) {
		errno = EIO;
		return -1;
	}

	return lseek(fd, offset, whence);
}

int tav_fsync(int fd)
{
	return fsync(fd);
}

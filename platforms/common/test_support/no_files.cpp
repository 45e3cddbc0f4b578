// The firmware's device calls on a board without any device: every call
// fails (EBADF, ENOENT for opens). For parsers under test that only set up a
// port they are never given (descriptor -1) and otherwise read memory.
#include <tav_platform_common/posix.h>

#include <errno.h>

int tav_open(const char *path, int flags, ...)
{
	(void)path;
	(void)flags;
	errno = ENOENT;
	return -1;
}

int tav_close(int fd)
{
	(void)fd;
	errno = EBADF;
	return -1;
}

ssize_t tav_read(int fd, void *buffer, size_t buflen)
{
	(void)fd;
	(void)buffer;
	(void)buflen;
	errno = EBADF;
	return -1;
}

ssize_t tav_write(int fd, const void *buffer, size_t buflen)
{
	(void)fd;
	(void)buffer;
	(void)buflen;
	errno = EBADF;
	return -1;
}

int tav_ioctl(int fd, int cmd, unsigned long arg)
{
	(void)fd;
	(void)cmd;
	(void)arg;
	errno = EBADF;
	return -1;
}

int tav_poll(tav_pollfd_struct_t *fds, unsigned int nfds, int timeout_ms)
{
	(void)fds;
	(void)nfds;
	(void)timeout_ms;
	errno = EBADF;
	return -1;
}

// Standard streams of firmware code: in an emulated task, output to stdout
// and stderr goes to the task's descriptors 1 and 2 (so a command run in a
// remote shell writes to that shell's pipe), and fopen/fdopen build streams
// on emulated descriptors. Outside any task the host's stdio answers.
#include <emulation/vfs/file.h>
#include <emulation/os/kernel.h>
#include <emulation/os/tcb.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace emu;

extern "C" {
// These names follow the linker's --wrap option: a call to puts lands in __wrap_puts, and
// __real_puts reaches the C library's own.
int __real_vprintf(const char *fmt, va_list ap);
int __real_puts(const char *s);
int __real_putchar(int c);
int __real_putc(int c, FILE *f);
int __real_fputc(int c, FILE *f);
int __real_fputs(const char *s, FILE *f);
size_t __real_fwrite(const void *p, size_t size, size_t n, FILE *f);
void __real_perror(const char *s);
int __real_vdprintf(int fd, const char *fmt, va_list ap);
void __wrap_exit(int status) __attribute__((noreturn));
}

namespace
{
// The task descriptor a host stream stands for, or -1.
int task_fd(FILE *f)
{
	if (!kernel::self()) {
		return -1;
	}

	if (f == stdout) {
		return 1;
	}

	if (f == stderr) {
		return 2;
	}

	// Other streams, including those stream_on() builds, stay with the host's stdio, which gets
	// back to the emulated descriptor through the cookie functions.
	return -1;
}

ssize_t write_fd(int fd, const void *buf, size_t n)
{
	// The shared pointer keeps the open file alive for the whole loop, even if the descriptor is
	// closed meanwhile.
	std::shared_ptr<vfs::OpenFile> f = vfs::current_fds()->get(fd);

	if (!f) {
		errno = EBADF;
		return -1;
	}

	const char *p = (const char *)buf;
	size_t done = 0;

	while (done < n) {
		ssize_t r = f->write(p + done, n - done);

		// A write that takes nothing ends the loop as EIO, since retrying could spin forever.
		// Bytes already taken win over the error: 100 of 300 written, then a failure, returns 100.
		if (r <= 0) {
			kernel::check_cancel();
			// Set after check_cancel(), so that call cannot overwrite it.
			errno = r < 0 ? (int) - r : EIO;
			return done ? (ssize_t)done : -1;
		}

		done += (size_t)r;
	}

	return (ssize_t)done;
}

int vwrite_fd(int fd, const char *fmt, va_list ap)
{
	char small[256];
	va_list ap2;
	// Formatting consumes a va_list, so the first pass works on a copy and ap stays fresh for the
	// second pass into the larger buffer.
	va_copy(ap2, ap);
	int n = vsnprintf(small, sizeof(small), fmt, ap2);
	va_end(ap2);

	if (n < 0) {
		return n;
	}

	// vsnprintf returns the full length without the terminator: 255 characters still fit in small,
	// 256 go to the heap with 257 bytes.
	if ((size_t)n < sizeof(small)) {
		return write_fd(fd, small, (size_t)n) < 0 ? -1 : n;
	}

	char *big = (char *)malloc((size_t)n + 1);

	if (!big) {
		errno = ENOMEM;
		return -1;
	}

	vsnprintf(big, (size_t)n + 1, fmt, ap);
	ssize_t r = write_fd(fd, big, (size_t)n);
	free(big);
	return r < 0 ? -1 : n;
}

// A stdio stream on an emulated descriptor.
struct Cookie {
	// Holding the table lets the stream work on the descriptors of the task that opened it,
	// whichever task uses it later. The descriptor is looked up again on each call, so one closed
	// underneath gives EBADF.
	std::shared_ptr<vfs::FdTable> table;
	int fd;
};

ssize_t cookie_read(void *c, char *buf, size_t n)
{
	Cookie *k = (Cookie *)c;
	std::shared_ptr<vfs::OpenFile> f = k->table->get(k->fd);

	if (!f) {
		errno = EBADF;
		return -1;
	}

	// The file reports errors as negative errno values, while stdio expects -1 with errno set; 0
	// passes through as end of file.
	ssize_t r = f->read(buf, n);
	kernel::check_cancel();

	if (r < 0) {
		errno = (int) - r;
		return -1;
	}

	return r;
}

ssize_t cookie_write(void *c, const char *buf, size_t n)
{
	Cookie *k = (Cookie *)c;
	std::shared_ptr<vfs::OpenFile> f = k->table->get(k->fd);

	if (!f) {
		errno = EBADF;
		return -1;
	}

	size_t done = 0;

	while (done < n) {
		ssize_t r = f->write(buf + done, n - done);

		if (r <= 0) {
			errno = r < 0 ? (int) - r : EIO;
			return done ? (ssize_t)done : -1;
		}

		done += (size_t)r;
	}

	return (ssize_t)done;
}

int cookie_seek(void *c, off64_t *pos, int whence)
{
	Cookie *k = (Cookie *)c;
	std::shared_ptr<vfs::OpenFile> f = k->table->get(k->fd);

	if (!f) {
		errno = EBADF;
		return -1;
	}

	// pos carries the requested offset in and, on success only, the resulting absolute offset out,
	// as fopencookie requires.
	off_t r = f->seek((off_t)*pos, whence);

	if (r < 0) {
		errno = (int) - r;
		return -1;
	}

	*pos = r;
	return 0;
}

int cookie_close(void *c)
{
	Cookie *k = (Cookie *)c;
	// Closes the descriptor as well as the stream. The cookie is freed whether or not the close
	// succeeds, because stdio does not call back after this.
	int r = k->table->close(k->fd);
	delete k;

	if (r < 0) {
		errno = -r;
		return -1;
	}

	return 0;
}

// Turns an fopen mode into open flags: "w+" starts as write-only, create and truncate, and the
// plus swaps only the access mode for read-write. Other letters, such as b, are ignored; an empty
// mode is refused with -EINVAL.
int mode_flags(const char *mode, int *flags)
{
	int f;

	switch (mode[0]) {
	case 'r': f = O_RDONLY; break;

	case 'w': f = O_WRONLY | O_CREAT | O_TRUNC; break;

	case 'a': f = O_WRONLY | O_CREAT | O_APPEND; break;

	default: return -EINVAL;
	}

	for (const char *p = mode + 1; *p; p++) {
		if (*p == '+') {
			f = (f & ~O_ACCMODE) | O_RDWR;

		} else if (*p == 'x') {
			f |= O_EXCL;
		}
	}

	*flags = f;
	return 0;
}

// On success the stream owns the cookie, and cookie_close() frees it. On failure the cookie is
// freed here but fd stays open, for the caller to deal with.
FILE *stream_on(std::shared_ptr<vfs::FdTable> table, int fd, const char *mode)
{
	cookie_io_functions_t io{cookie_read, cookie_write, cookie_seek, cookie_close};
	Cookie *k = new Cookie{std::move(table), fd};
	FILE *f = fopencookie(k, mode, io);

	if (!f) {
		delete k;
	}

	return f;
}
} // namespace

extern "C" {

int __wrap_vprintf(const char *fmt, va_list ap)
{
	// Every printf form without a stream argument ends here, so the choice between task and host
	// is made once per call.
	return kernel::self() ? vwrite_fd(1, fmt, ap) : __real_vprintf(fmt, ap);
}

int __wrap_printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = __wrap_vprintf(fmt, ap);
	va_end(ap);
	return r;
}

int __wrap_vfprintf(FILE *f, const char *fmt, va_list ap)
{
	int fd = task_fd(f);
	return fd >= 0 ? vwrite_fd(fd, fmt, ap) : __real_vfprintf(f, fmt, ap);
}

int __wrap_fprintf(FILE *f, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = __wrap_vfprintf(f, fmt, ap);
	va_end(ap);
	return r;
}

// The fortified forms, in case a build turns them on.
int __wrap___printf_chk(int flag, const char *fmt, ...)
{
	(void)flag;
	va_list ap;
	va_start(ap, fmt);
	int r = __wrap_vprintf(fmt, ap);
	va_end(ap);
	return r;
}

int __wrap___fprintf_chk(FILE *f, int flag, const char *fmt, ...)
{
	(void)flag;
	va_list ap;
	va_start(ap, fmt);
	int r = __wrap_vfprintf(f, fmt, ap);
	va_end(ap);
	return r;
}

int __wrap___vprintf_chk(int flag, const char *fmt, va_list ap)
{
	(void)flag;
	return __wrap_vprintf(fmt, ap);
}

int __wrap___vfprintf_chk(FILE *f, int flag, const char *fmt, va_list ap)
{
	(void)flag;
	return __wrap_vfprintf(f, fmt, ap);
}

int __wrap_puts(const char *s)
{
	if (!kernel::self()) {
		return __real_puts(s);
	}

	size_t n = strlen(s);
	char small[256];

	// A line of up to 255 characters goes out with its newline in a single write; a longer one
	// takes two.
	if (n + 1 <= sizeof(small)) {
		memcpy(small, s, n);
		small[n] = '\n';
		return write_fd(1, small, n + 1) < 0 ? EOF : 1;
	}

	return (write_fd(1, s, n) < 0 || write_fd(1, "\n", 1) < 0) ? EOF : 1;
}

int __wrap_fputc(int c, FILE *f)
{
	int fd = task_fd(f);

	if (fd < 0) {
		return __real_fputc(c, f);
	}

	// The cast keeps a written byte 0xff apart from EOF: it returns 255, not -1.
	unsigned char ch = (unsigned char)c;
	return write_fd(fd, &ch, 1) < 0 ? EOF : ch;
}

int __wrap_putc(int c, FILE *f)
{
	return task_fd(f) >= 0 ? __wrap_fputc(c, f) : __real_putc(c, f);
}

int __wrap_putchar(int c)
{
	return kernel::self() ? __wrap_fputc(c, stdout) : __real_putchar(c);
}

int __wrap_fputs(const char *s, FILE *f)
{
	int fd = task_fd(f);

	if (fd < 0) {
		return __real_fputs(s, f);
	}

	return write_fd(fd, s, strlen(s)) < 0 ? EOF : 1;
}

size_t __wrap_fwrite(const void *p, size_t size, size_t n, FILE *f)
{
	int fd = task_fd(f);

	if (fd < 0) {
		return __real_fwrite(p, size, n, f);
	}

	if (size == 0 || n == 0) {
		return 0;
	}

	ssize_t r = write_fd(fd, p, size * n);
	// Counts whole items only: 10 bytes written of 4-byte items return 2.
	return r < 0 ? 0 : (size_t)r / size;
}

int __wrap_fflush(FILE *f)
{
	// Task output to stdout and stderr is not buffered here, so there is nothing to flush. Streams
	// from fopen, and a null f, go to the host's fflush.
	return task_fd(f) >= 0 ? 0 : __real_fflush(f);
}

void __wrap_perror(const char *s)
{
	if (!kernel::self()) {
		__real_perror(s);
		return;
	}

	// The message is fetched before any write, since a failing write changes errno.
	const char *msg = strerror(errno);

	if (s && *s) {
		char buf[256];
		int n = snprintf(buf, sizeof(buf), "%s: %s\n", s, msg);
		// snprintf returns the untruncated length, so it is limited to the 255 characters the
		// buffer really holds.
		write_fd(2, buf, (size_t)(n < (int)sizeof(buf) ? n : (int)sizeof(buf) - 1));

	} else {
		write_fd(2, msg, strlen(msg));
		write_fd(2, "\n", 1);
	}
}

int __wrap_vdprintf(int fd, const char *fmt, va_list ap)
{
	// Inside a task fd is looked up in the task's own table; outside, it is a host descriptor.
	return kernel::self() ? vwrite_fd(fd, fmt, ap) : __real_vdprintf(fd, fmt, ap);
}

int __wrap_dprintf(int fd, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = __wrap_vdprintf(fd, fmt, ap);
	va_end(ap);
	return r;
}

FILE *__wrap_fopen(const char *path, const char *mode)
{
	if (!kernel::self()) {
		return __real_fopen(path, mode);
	}

	int flags = 0;

	if (!path || !mode || mode_flags(mode, &flags) < 0) {
		errno = EINVAL;
		return nullptr;
	}

	int fd = tav_open(path, flags, 0666);

	if (fd < 0) {
		return nullptr;
	}

	FILE *f = stream_on(vfs::current_fds(), fd, mode);

	if (!f) {
		// The descriptor was opened here, so it is closed here, with errno saved so that the
		// caller sees why the stream failed.
		int e = errno;
		tav_close(fd);
		errno = e;
	}

	return f;
}

FILE *__wrap_fdopen(int fd, const char *mode)
{
	if (!kernel::self()) {
		return __real_fdopen(fd, mode);
	}

	int flags = 0;

	// The flags only serve to validate the mode; the descriptor keeps those it was opened with.
	if (!mode || mode_flags(mode, &flags) < 0) {
		errno = EINVAL;
		return nullptr;
	}

	std::shared_ptr<vfs::FdTable> table = vfs::current_fds();

	if (!table->get(fd)) {
		errno = EBADF;
		return nullptr;
	}

	// From here fclose also closes fd. If no stream can be made, fd stays open and still belongs
	// to the caller.
	return stream_on(table, fd, mode);
}

void __wrap_exit(int status)
{
	// exit from a task goes to the kernel's task exit, with the status passed both as a number and
	// as a pointer-sized value; outside a task the host's exit runs.
	if (kernel::self()) {
		task_exit_current(status, (void *)(intptr_t)status);
	}

	__real_exit(status);
}

} // extern "C"

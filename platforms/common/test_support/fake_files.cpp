// The file calls of the fake OS: the tav_* calls over a host folder that
// stands for the board's "/" (see tav_test/fake_os.h).
#include <tav_test/fake_os.h>

#include "fake_os_internal.h"

#include <tav_platform_common/posix.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <string.h>
#include <stdarg.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fake_os
{

namespace
{

// Maps a small table of fake descriptors to host descriptors, so that code using the tav_* calls
// works on files below a host folder. Paths go through host_path(), which puts g_root in front,
// while tav_open() and tav_stat() look for a registered device first. files_start() must run
// before a path can resolve and fills descriptors 0 to 2; files_stop() closes everything again.
constexpr int MAX_FDS = 64;

struct Entry {
	// A slot with both numbers below zero is free.
	int rfd{-1};
	int wfd{-1};   // equal to rfd except for terminal devices
};

// in and out are host paths. With an empty in, the device can be found by tav_stat() but
// tav_open() treats its path as an ordinary file.
struct Device {
	mode_t type;
	std::string in;
	std::string out;
};

std::string g_root;
bool g_started;   // files_start was called: before it no path exists
Entry g_fds[MAX_FDS];
std::map<std::string, Device> g_devices;
off_t g_file_size_limit = 0;

void close_entry(Entry &e)
{
	if (e.rfd >= 0) {
		close(e.rfd);
	}

	// A shared number is closed once; a second close could hit a descriptor the host has since
	// given out again.
	if (e.wfd >= 0 && e.wfd != e.rfd) {
		close(e.wfd);
	}

	e = Entry{};
}

// Does not reserve the slot: the caller has to fill it before the next search.
int lowest_free()
{
	for (int i = 0; i < MAX_FDS; i++) {
		if (g_fds[i].rfd < 0 && g_fds[i].wfd < 0) {
			return i;
		}
	}

	return -1;
}

Entry *entry(int fd)
{
	if (fd < 0 || fd >= MAX_FDS || (g_fds[fd].rfd < 0 && g_fds[fd].wfd < 0)) {
		errno = EBADF;
		return nullptr;
	}

	return &g_fds[fd];
}

// A ".." component would leave the root on the host: such paths do not exist.
bool leaves_root(const char *path)
{
	for (const char *p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
		// p[-1] can be read because host_path() first checks for a leading '/', so a match is
		// never at index 0. "/a/../b" and "/.." are refused, "/a..b" is not.
		if (p[-1] == '/' && (p[2] == '/' || p[2] == '\0')) {
			return true;
		}
	}

	return false;
}

bool host_path(const char *path, std::string &out)
{
	if (!g_started || path == nullptr || path[0] != '/' || leaves_root(path)) {
		errno = ENOENT;
		return false;
	}

	out = g_root + path;
	return true;
}

Entry dup_entry(const Entry &e)
{
	Entry d;
	d.rfd = dup(e.rfd);
	// Keeps a shared number shared in the copy, so that close_entry() closes it once.
	d.wfd = e.wfd == e.rfd ? d.rfd : dup(e.wfd);
	return d;
}

int bind(int fd, const std::string &host, int flags)
{
	const int h = open(host.c_str(), flags, 0644);

	if (h < 0) {
		return -1;
	}

	g_fds[fd] = Entry{h, h};
	return 0;
}

} // namespace

void files_start(const std::string &root, const std::string &in, const std::string &out, const std::string &err)
{
	// Frees slots 0 to 2, which bind() overwrites without closing. It also drops all devices, so
	// they have to be added after this call.
	files_stop();
	g_root = root;
	g_started = true;
	bind(0, in, O_RDONLY | O_CREAT);
	bind(1, out, O_WRONLY | O_CREAT | O_APPEND);
	bind(2, err, O_WRONLY | O_CREAT | O_APPEND);
}

void files_stop()
{
	for (Entry &e : g_fds) {
		close_entry(e);
	}

	g_devices.clear();
	g_started = false;
}

void files_add_device(const std::string &path, mode_t type, const std::string &in, const std::string &out)
{
	g_devices[path] = Device{type, in, out};
}

void files_limit_size(off_t bytes)
{
	// 0 means no limit. The value outlives files_stop().
	g_file_size_limit = bytes;
}

int files_open_count()
{
	int n = 0;

	for (const Entry &e : g_fds) {
		n += (e.rfd >= 0 || e.wfd >= 0) ? 1 : 0;
	}

	return n;
}

namespace
{
// A task run inline gets copies of descriptors 0-2; the caller has its own
// again afterwards.
int run_with_own_std(emu::task_main_t entry, int argc, char *argv[])
{
	int saved[3];

	for (int i = 0; i < 3; i++) {
		// The copies take three more slots while the task runs, which files_open_count() includes.
		saved[i] = tav_dup(i);
	}

	const int status = entry(argc, argv);

	for (int i = 0; i < 3; i++) {
		// Undoes whatever the task did to 0-2: if it pointed descriptor 1 at a file, that file is
		// closed here and the caller's output returns.
		tav_dup2(saved[i], i);
		tav_close(saved[i]);
	}

	return status;
}
} // namespace

void inline_tasks(bool on)
{
	detail::set_inline_runner(on ? run_with_own_std : nullptr);
}

} // namespace fake_os

using namespace fake_os;

extern "C" {

int tav_open(const char *path, int flags, ...)
{
	mode_t mode = 0;

	// The mode argument is passed only with O_CREAT; reading it otherwise would be undefined.
	if (flags & O_CREAT) {
		va_list args;
		va_start(args, flags);
		mode = static_cast<mode_t>(va_arg(args, int));
		va_end(args);
	}

	// The slot is found before the host file is opened, so a full table leaves no host descriptor
	// behind.
	const int fd = lowest_free();

	if (fd < 0) {
		errno = EMFILE;
		return -1;
	}

	const auto dev = path != nullptr ? g_devices.find(path) : g_devices.end();

	if (dev != g_devices.end() && !dev->second.in.empty()) {
		Entry e;
		e.rfd = open(dev->second.in.c_str(), O_RDONLY);
		e.wfd = open(dev->second.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

		// One of the two may have opened; close_entry() closes just that one. errno is set last
		// because close() may change it.
		if (e.rfd < 0 || e.wfd < 0) {
			close_entry(e);
			errno = EIO;
			return -1;
		}

		g_fds[fd] = e;
		return fd;
	}

	std::string host;

	if (!host_path(path, host)) {
		return -1;
	}

	const int h = open(host.c_str(), flags, mode);

	if (h < 0) {
		return -1;
	}

	g_fds[fd] = Entry{h, h};
	return fd;
}

int tav_close(int fd)
{
	Entry *e = entry(fd);

	if (e == nullptr) {
		return -1;
	}

	close_entry(*e);
	return 0;
}

ssize_t tav_read(int fd, void *buffer, size_t buflen)
{
	Entry *e = entry(fd);
	return e == nullptr ? -1 : read(e->rfd, buffer, buflen);
}

ssize_t tav_write(int fd, const void *buffer, size_t buflen)
{
	Entry *e = entry(fd);

	if (e == nullptr) {
		return -1;
	}

	struct stat st {};

	if (g_file_size_limit > 0 && fstat(e->wfd, &st) == 0 && S_ISREG(st.st_mode)) {
		// Appending writes start at the end of the file, others at the current offset. With a
		// limit of 100 and 90 bytes in the file, appending 10 works and 11 fails with nothing
		// written.
		const off_t at = (fcntl(e->wfd, F_GETFL) & O_APPEND) ? st.st_size : lseek(e->wfd, 0, SEEK_CUR);

		if (at + static_cast<off_t>(buflen) > g_file_size_limit) {
			errno = ENOSPC;
			return -1;
		}
	}

	return write(e->wfd, buffer, buflen);
}

int tav_stat(const char *path, struct stat *buf)
{
	const auto dev = path != nullptr ? g_devices.find(path) : g_devices.end();

	if (dev != g_devices.end()) {
		*buf = {};
		buf->st_mode = dev->second.type | 0666;
		return 0;
	}

	std::string host;
	return host_path(path, host) ? stat(host.c_str(), buf) : -1;
}

int tav_mkdir(const char *path, mode_t mode)
{
	std::string host;
	return host_path(path, host) ? mkdir(host.c_str(), mode) : -1;
}

int tav_unlink(const char *path)
{
	std::string host;
	return host_path(path, host) ? unlink(host.c_str()) : -1;
}

int tav_dup(int fd)
{
	Entry *e = entry(fd);
	const int n = lowest_free();

	if (e == nullptr || n < 0) {
		return -1;
	}

	g_fds[n] = dup_entry(*e);
	return n;
}

int tav_dup2(int fd, int fd2)
{
	Entry *e = entry(fd);

	if (e == nullptr || fd2 < 0 || fd2 >= MAX_FDS) {
		errno = EBADF;
		return -1;
	}

	// The descriptor is known to be open here, and it is left untouched, as dup2() does.
	if (fd == fd2) {
		return fd2;
	}

	const Entry copy = dup_entry(*e);
	close_entry(g_fds[fd2]);
	g_fds[fd2] = copy;
	return fd2;
}

// The entry lives in the handle, so a result of tav_readdir() holds until the next read or the
// close.
struct tav_dir_s {
	DIR *dir;
	tav_dirent_s entry;
};

tav_dir_t *tav_opendir(const char *path)
{
	std::string host;

	if (!host_path(path, host)) {
		return nullptr;
	}

	DIR *d = opendir(host.c_str());

	if (d == nullptr) {
		return nullptr;
	}

	tav_dir_t *dir = new tav_dir_t;
	dir->dir = d;
	return dir;
}

tav_dirent_s *tav_readdir(tav_dir_t *dir)
{
	const dirent *e = readdir(dir->dir);

	if (e == nullptr) {
		return nullptr;
	}

	dir->entry = {};
	// Whatever the host does not report as a directory counts as a file.
	dir->entry.d_type = e->d_type == DT_DIR ? TAV_DTYPE_DIRECTORY : TAV_DTYPE_FILE;
	snprintf(dir->entry.d_name, sizeof(dir->entry.d_name), "%.63s", e->d_name);
	return &dir->entry;
}

int tav_closedir(tav_dir_t *dir)
{
	closedir(dir->dir);
	delete dir;
	return 0;
}

} // extern "C"


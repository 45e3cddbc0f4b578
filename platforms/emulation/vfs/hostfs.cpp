/*
 * Serves files and directories of one host directory to the emulated name space, with host errors
 * turned into negative errno values. Each call that takes a path first consults the fault hook and
 * then has walk() open the parent directory one component at a time; the operation itself runs
 * relative to that descriptor, not to a path string. Opening a file yields a description that
 * holds a reference to the file system, so its reads, writes and syncs keep passing through the
 * same hooks. Changes in stored bytes are reported through changed() by writes, truncation,
 * removal and replacement, which lets a derived class account for capacity.
 */
#include <emulation/vfs/hostfs.h>

#include <emulation/os/kernel.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace emu
{
namespace vfs
{
namespace
{
// File times for futimens/utimensat: access time left alone, modification
// time now by the board's real-time clock.
void mtime_now(timespec t[2])
{
	// The time comes from the emulated clock, so 1500000000 ns becomes 1 s and 500000000 ns.
	// UTIME_OMIT makes the host ignore the access time entry.
	uint64_t ns = kernel::rtc_now_ns();
	t[0].tv_sec = 0;
	t[0].tv_nsec = UTIME_OMIT;
	t[1].tv_sec = (time_t)(ns / 1000000000ull);
	t[1].tv_nsec = (long)(ns % 1000000000ull);
}

class HostFile : public OpenFile
{
public:
	HostFile(int fd, int oflags, std::shared_ptr<HostDirFs> fs, off_t size)
		: OpenFile(oflags), _fd(fd), _fs(std::move(fs)), _size(size) {}

	// Has to be called here: by the time the base destructor runs, the HostFile part is gone and
	// close() would resolve to the base version, leaking the descriptor.
	~HostFile() override { close_once(); }

	ssize_t read(void *buf, size_t n) override
	{
		int f = _fs->injected_fault();

		if (f < 0) {
			return f;
		}

		ssize_t r = ::read(_fd, buf, n);
		return r < 0 ? -errno : r;
	}

	ssize_t write(const void *buf, size_t n) override
	{
		int f = _fs->injected_fault();

		if (f < 0) {
			return f;
		}

		const ssize_t r = write_in_turn(buf, n);
		// write_in_turn() has dropped the file's lock by now, as the hook's contract demands. The
		// hook runs after a failed write too.
		_fs->after_write();
		return r;
	}

	off_t seek(off_t off, int whence) override
	{
		off_t r = ::lseek(_fd, off, whence);
		return r < 0 ? -errno : r;
	}

	int ioctl(int cmd, unsigned long arg) override
	{
		if (cmd == FIONREAD) {
			HostLock l(_lock);
			// The bytes left from the current position: size 100 at position 30 gives 70, and a
			// position at or past the end gives 0.
			off_t pos = ::lseek(_fd, 0, SEEK_CUR);
			*(int *)arg = pos < _size ? (int)(_size - pos) : 0;
			return 0;
		}

		return -ENOTTY;
	}

	int fsync() override
	{
		int f = _fs->injected_fault();

		if (f < 0) {
			return f;
		}

		return ::fsync(_fd) < 0 ? -errno : 0;
	}

	int fstat(struct stat *st) override
	{
		return ::fstat(_fd, st) < 0 ? -errno : 0;
	}

	// Runs when no other holder is left (see release()).
	int close() override
	{
		// A file that was written gets its modification time from the board's clock, replacing the
		// host time that the writes left. This must precede ::close(), while the descriptor is
		// still valid.
		if (_written) {
			timespec t[2];
			mtime_now(t);
			futimens(_fd, t);
		}

		return ::close(_fd) < 0 ? -errno : 0;
	}

private:
	// Tasks that share the description (a redirected script's output)
	// write in turn, so that each write's position and the size agree.
	ssize_t write_in_turn(const void *buf, size_t n)
	{
		HostLock l(_lock);
		// The hook may grant fewer than n bytes, which the caller then sees as a short write.
		ssize_t allowed = _fs->before_write(n);

		if (allowed < 0) {
			return allowed;
		}

		// In append mode the host writes at the end of the file whatever the descriptor's offset
		// is, so the tracked size is the true start of the write.
		off_t pos = (_oflags & O_APPEND) ? _size : ::lseek(_fd, 0, SEEK_CUR);
		ssize_t r = ::write(_fd, buf, (size_t)allowed);

		if (r < 0) {
			return -errno;
		}

		_written = true;

		// Only growth is reported. With size 100, 20 bytes written at 90 report 10 and make the
		// size 110; 20 bytes written at 50 report nothing.
		if (pos + r > _size) {
			_fs->changed(pos + r - _size);
			_size = pos + r;
		}

		return r;
	}

	int _fd;
	// Keeps the file system and its hooks alive for as long as the file is open, even after an
	// unmount.
	std::shared_ptr<HostDirFs> _fs;
	HostMutex _lock; // _size, _written and the order of writes
	off_t _size;
	bool _written{false};
};

// Refuses names that could leave the directory or name it again; walk() applies this to each
// component before the host sees it.
bool valid_component(const std::string &c)
{
	return !c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos;
}

std::vector<std::string> split(const std::string &rel)
{
	std::vector<std::string> out;
	size_t start = 0;

	// "a/b" gives "a" and "b", and an empty path gives no parts. The <= lets a trailing slash
	// yield an empty last part ("a/" gives "a" and ""), which valid_component() then refuses.
	while (start <= rel.size() && !rel.empty()) {
		size_t slash = rel.find('/', start);
		out.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));

		if (slash == std::string::npos) {
			break;
		}

		start = slash + 1;
	}

	return out;
}

// Why opening `name` below `dirfd` as a directory failed: symbolic links are ELOOP.
int step_error(int dirfd, const char *name, int err)
{
	struct stat st;

	// With O_DIRECTORY and O_NOFOLLOW the host reports a link as ENOTDIR, so the entry is looked
	// up again to tell the two apart. The original error comes in as `err` because this call may
	// overwrite errno.
	if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
		return -ELOOP;
	}

	return -err;
}

void set_mtime_now(int dirfd, const char *name)
{
	timespec t[2];
	mtime_now(t);
	utimensat(dirfd, name, t, AT_SYMLINK_NOFOLLOW);
}

// Owns a host descriptor and closes it on scope exit, so that the early returns below do not leak
// the directory that walk() opened.
class Fd
{
public:
	explicit Fd(int fd = -1) : _fd(fd) {}
	~Fd()
	{
		if (_fd >= 0) {
			::close(_fd);
		}
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	int get() const { return _fd; }
	// Lets walk() store its result directly. It does not close a descriptor already held, so use
	// it on an empty Fd.
	int *out() { return &_fd; }
	int release()
	{
		int f = _fd;
		_fd = -1;
		return f;
	}

private:
	int _fd;
};
} // namespace

int open_sandbox_root(const std::string &host_dir)
{
	int fd = ::open(host_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	return fd < 0 ? -errno : fd;
}

int for_each_entry(int dirfd, const std::function<void(int dir, const char *name, const struct stat &st)> &fn)
{
	// Opens the directory anew because `dirfd` may be an O_PATH descriptor, which cannot be read.
	// The new descriptor belongs to the DIR stream, and closedir() closes it.
	int rd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

	if (rd < 0) {
		return -errno;
	}

	DIR *d = fdopendir(rd);

	if (!d) {
		::close(rd);
		return -errno;
	}

	while (dirent *de = readdir(d)) {
		if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) {
			continue;
		}

		struct stat st;

		// An entry may vanish between readdir() and this call; it is passed over and the listing
		// goes on.
		if (fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
			continue;
		}

		fn(::dirfd(d), de->d_name, st);
	}

	closedir(d);
	return 0;
}

std::shared_ptr<FileSystem> host_dir_fs(const std::string &host_dir, bool readonly, int *err)
{
	int fd = open_sandbox_root(host_dir);

	if (fd < 0) {
		if (err) {
			*err = fd;
		}

		return nullptr;
	}

	// The descriptor now belongs to the file system object, whose destructor closes it. Shared
	// ownership is required, since open() calls shared_from_this().
	return std::make_shared<HostDirFs>(fd, readonly);
}

HostDirFs::~HostDirFs()
{
	::close(_root);
}

// For "a/b/c", the default form opens "a/b" and sets the leaf to "c"; with `whole` it opens
// "a/b/c" and leaves `leaf` untouched. On success the caller owns *dirfd; on failure *dirfd is not
// written.
int HostDirFs::walk(const std::string &rel, bool whole, int *dirfd, std::string *leaf)
{
	std::vector<std::string> parts = split(rel);

	if (!whole) {
		if (parts.empty()) {
			return -EINVAL;
		}

		*leaf = parts.back();
		parts.pop_back();

		if (!valid_component(*leaf)) {
			return -EACCES;
		}
	}

	// A separate descriptor for the root, so that the loop can close each directory it leaves
	// without closing _root.
	int cur = ::openat(_root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);

	if (cur < 0) {
		return -errno;
	}

	for (const std::string &c : parts) {
		if (!valid_component(c)) {
			::close(cur);
			return -EACCES;
		}

		// Each step starts from the directory already held open and does not follow a link.
		// Swapping a component for a link while the walk is under way therefore cannot lead it
		// outside.
		int next = ::openat(cur, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

		if (next < 0) {
			// Must come before `cur` is closed: it looks the name up in `cur`, and closing could
			// change errno.
			int e = step_error(cur, c.c_str(), errno);
			::close(cur);
			return e;
		}

		::close(cur);
		cur = next;
	}

	*dirfd = cur;
	return 0;
}

bool HostDirFs::linked(const struct stat &st) const
{
	// The link count matters for regular files alone, because a directory's count normally exceeds
	// 1 through its subdirectories.
	return S_ISLNK(st.st_mode) || (_single_links && S_ISREG(st.st_mode) && st.st_nlink > 1);
}

int HostDirFs::refuse_change()
{
	// The injected fault comes first, so a failing card reports its fault even when it is also
	// read-only.
	int f = injected_fault();

	if (f < 0) {
		return f;
	}

	return _readonly ? -EROFS : 0;
}

int HostDirFs::open(const std::string &rel, int flags, mode_t mode, std::shared_ptr<OpenFile> *out)
{
	(void)mode;
	int f = injected_fault();

	if (f < 0) {
		return f;
	}

	// O_CREAT and O_TRUNC change the volume even with O_RDONLY, so they count as writing.
	bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC));

	if (_readonly && writing) {
		return -EROFS;
	}

	if (rel.empty()) {
		return -EISDIR;
	}

	Fd dir;
	std::string leaf;
	int e = walk(rel, false, dir.out(), &leaf);

	if (e < 0) {
		return e;
	}

	// O_NONBLOCK: a FIFO planted in the directory must not block the open.
	int hflags = (flags & (O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
	off_t old_size = 0;
	struct stat before;
	// Looked up before the open because O_TRUNC would already have emptied the file, and its
	// former size is needed to report the freed bytes.
	bool existed = fstatat(dir.get(), leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;

	if (existed && linked(before)) {
		return -ELOOP;
	}

	if (existed && S_ISREG(before.st_mode)) {
		old_size = before.st_size;
	}

	// The emulated mode is not used: new files get 0644, less the process's umask.
	int fd = ::openat(dir.get(), leaf.c_str(), hflags, 0644);

	if (fd < 0) {
		return errno == ELOOP ? -ELOOP : -errno;
	}

	struct stat st;

	if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
		bool isdir = S_ISDIR(st.st_mode);
		::close(fd);
		return isdir ? -EISDIR : -EACCES;
	}

	// Linked since the check above.
	if (linked(st)) {
		::close(fd);
		return -ELOOP;
	}

	// O_NONBLOCK was needed for the open alone and is taken off again, while O_APPEND is put back
	// below if the caller asked for it.
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK & ~O_APPEND);

	if ((flags & O_APPEND)) {
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
	}

	// Opening a 500-byte file with O_TRUNC leaves size 0 and reports -500.
	if (st.st_size < old_size) {
		changed(st.st_size - old_size); // truncated
	}

	// A new file carries the host's time until this sets the board's; an existing one keeps its
	// time until it is written and closed.
	if (!existed) {
		set_mtime_now(dir.get(), leaf.c_str());
	}

	*out = std::make_shared<HostFile>(fd, flags, shared_from_this(), st.st_size);
	return 0;
}

int HostDirFs::stat(const std::string &rel, struct stat *st)
{
	int f = injected_fault();

	if (f < 0) {
		return f;
	}

	if (rel.empty()) {
		// The empty name with AT_EMPTY_PATH examines the root descriptor itself, as there is no
		// leaf to look up.
		return fstatat(_root, "", st, AT_EMPTY_PATH) < 0 ? -errno : 0;
	}

	Fd dir;
	std::string leaf;
	int e = walk(rel, false, dir.out(), &leaf);

	if (e < 0) {
		return e;
	}

	if (fstatat(dir.get(), leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) < 0) {
		return -errno;
	}

	if (linked(*st)) {
		return -ELOOP;
	}

	// Special files such as FIFOs are reported as missing, in line with list(), which leaves them
	// out.
	if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
		return -ENOENT;
	}

	return 0;
}

int HostDirFs::list(const std::string &rel, std::vector<tav_dirent_s> *out)
{
	int f = injected_fault();

	if (f < 0) {
		return f;
	}

	Fd dir;
	std::string unused;
	int e = walk(rel, true, dir.out(), &unused);

	if (e < 0) {
		return e;
	}

	return for_each_entry(dir.get(), [this, out](int, const char *name, const struct stat & st) {
		tav_dirent_s e2{};

		if (linked(st)) {
			return;
		}

		if (S_ISREG(st.st_mode)) {
			e2.d_type = TAV_DTYPE_FILE;

		} else if (S_ISDIR(st.st_mode)) {
			e2.d_type = TAV_DTYPE_DIRECTORY;

		} else {
			return; // links and special files are not part of the volume
		}

		const size_t len = strlen(name);

		// Equality is refused too, since the terminating zero needs a byte: a 32-byte field would
		// hold names of up to 31 characters.
		if (len >= sizeof(e2.d_name)) {
			return; // a name the board's directory entries cannot hold
		}

		memcpy(e2.d_name, name, len + 1);
		out->push_back(e2);
	});
}

int HostDirFs::statfs(struct statfs *sf)
{
	// The base class fills in its values first, and they stand if the host query below fails.
	FileSystem::statfs(sf);
	struct statvfs v;

	if (fstatvfs(_root, &v) == 0) {
		sf->f_bsize = (long)v.f_bsize;
		sf->f_blocks = v.f_blocks;
		// A read-only volume reports no free space, whatever the host has left.
		sf->f_bfree = _readonly ? 0 : v.f_bfree;
		sf->f_bavail = _readonly ? 0 : v.f_bavail;
	}

	return 0;
}

int HostDirFs::mkdir(const std::string &rel, mode_t mode)
{
	(void)mode;
	int f = refuse_change();

	if (f < 0) {
		return f;
	}

	Fd dir;
	std::string leaf;
	int e = walk(rel, false, dir.out(), &leaf);

	if (e < 0) {
		return e;
	}

	if (::mkdirat(dir.get(), leaf.c_str(), 0755) < 0) {
		return -errno;
	}

	set_mtime_now(dir.get(), leaf.c_str());
	return 0;
}

int HostDirFs::rmdir(const std::string &rel)
{
	int f = refuse_change();

	if (f < 0) {
		return f;
	}

	Fd dir;
	std::string leaf;
	int e = walk(rel, false, dir.out(), &leaf);

	if (e < 0) {
		return e;
	}

	struct stat st;

	// A failed lookup is not reported here; unlinkat() then fails and supplies the errno.
	if (fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
		return -ENOTDIR;
	}

	return ::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR) < 0 ? -errno : 0;
}

int HostDirFs::unlink(const std::string &rel)
{
	int f = refuse_change();

	if (f < 0) {
		return f;
	}

	Fd dir;
	std::string leaf;
	int e = walk(rel, false, dir.out(), &leaf);

	if (e < 0) {
		return e;
	}

	struct stat st;

	// Read before the removal, because the type decides the outcome and the size can no longer be
	// looked up by name afterwards. A symbolic link is examined and removed itself, not its
	// target.
	if (fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
		return -errno;
	}

	if (S_ISDIR(st.st_mode)) {
		return -EISDIR;
	}

	if (::unlinkat(dir.get(), leaf.c_str(), 0) < 0) {
		return -errno;
	}

	if (S_ISREG(st.st_mode)) {
		changed(-(int64_t)st.st_size);
	}

	return 0;
}

int HostDirFs::rename(const std::string &from, const std::string &to)
{
	int f = refuse_change();

	if (f < 0) {
		return f;
	}

	Fd a, b;
	std::string la, lb;
	int e = walk(from, false, a.out(), &la);

	// Both parent directories are held open before anything changes, so a bad target path fails
	// with the source still in place.
	if (e == 0) {
		e = walk(to, false, b.out(), &lb);
	}

	if (e < 0) {
		return e;
	}

	struct stat st;

	if (fstatat(a.get(), la.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
		return -errno;
	}

	if (linked(st)) {
		return -ELOOP;
	}

	struct stat old;
	// Has to be looked up before the rename, after which the name `lb` refers to the moved file.
	bool replaced = fstatat(b.get(), lb.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

	if (::renameat(a.get(), la.c_str(), b.get(), lb.c_str()) < 0) {
		return -errno;
	}

	if (replaced) {
		changed(-(int64_t)old.st_size);
	}

	return 0;
}

} // namespace vfs
} // namespace emu

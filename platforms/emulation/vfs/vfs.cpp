// The emulated name space: registered drivers, mounted file systems and the
// pseudo directories between them, behind the firmware's tav_* calls.
#include <emulation/vfs/fs.h>

#include <emulation/os/kernel.h>
#include <emulation/os/sync.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <emulation/irq.h>
#include <map>
#include <nuttx/fs/fs.h>
#include <set>
#include <sys/ioctl.h>

namespace emu
{
namespace vfs
{
namespace
{
// Includes the terminator: normalize() accepts up to 255 characters, counted before repeated
// slashes are collapsed.
constexpr size_t kMaxPath = 256;

// A registered driver. The driver table and every open DriverFile share it, so it outlives its
// unregistration until the last file on it is gone.
struct DriverNode {
	std::string path;
	const file_operations *ops{nullptr};
	// Block devices can be looked up and listed, but opening one fails with EACCES.
	bool block{false};
	mode_t mode{0};
	// The inode that driver hooks get to see, through the open file or directly in the unlink
	// hook.
	inode pub{};
	// Set when the driver is unregistered and not cleared again; a new registration makes a new
	// node. It is atomic because open files read it without the VFS lock.
	std::atomic<bool> deleted{false};
	std::atomic<int> gone_errno{-ENODEV};   // what open files answer once deleted
	std::atomic<int> opens{0};
	// The driver's own unlink hook. While it is null, tav_unlink() on the path answers EACCES.
	std::atomic<int (*)(inode *)> unlink{nullptr};
};

// The file system is shared, so unmounting drops the table's reference while a call that has
// already resolved a path can finish.
struct Mount {
	std::string target;
	std::string type;
	std::shared_ptr<FileSystem> fs;
};

// Guards the driver table, the mount list and the injected failures. These objects are allocated
// once and never destroyed, so they stay valid while static destructors run at exit.
HostMutex &g_lock = *new HostMutex(true);
// Keyed by normalized path, so different spellings of one path meet in one entry.
std::map<std::string, std::shared_ptr<DriverNode>> &g_drivers = *new std::map<std::string, std::shared_ptr<DriverNode>>();
// Paths whose registration fails, with the error (injected failures).
std::map<std::string, int> &g_failing_registrations = *new std::map<std::string, int>();
std::vector<Mount> &g_mounts = *new std::vector<Mount>();

// An open driver: the OS's `struct file` on the driver's inode.
class DriverFile : public OpenFile
{
public:
	// Prepares the OS's file record without calling the driver; open() has to follow before the
	// file is used.
	DriverFile(std::shared_ptr<DriverNode> node, int oflags) : OpenFile(oflags), _node(std::move(node))
	{
		_file.f_oflags = oflags;
		_file.f_pos = 0;
		_file.f_inode = &_node->pub;
		_file.f_priv = nullptr;
	}

	// Closing has to start here: once a base class destructor runs, virtual calls no longer reach
	// this class.
	~DriverFile() override { close_once(); }

	// Returns 0 or a negative errno; a driver without an open hook opens successfully. _opened is
	// set on success only, so a file whose open failed is later dropped without calling the
	// driver's close hook.
	int open()
	{
		if (_node->block) {
			return -EACCES;
		}

		int r = _node->ops->open ? _node->ops->open(&_file) : 0;

		if (r >= 0) {
			_opened = true;
			// Counted after the hook has returned, so during the first open the hook still sees
			// i_crefs at 0.
			_node->pub.i_crefs = ++_node->opens;
		}

		return r < 0 ? r : 0;
	}

	// This and the calls below first check for an unregistered driver, whose hooks must not be
	// used any more, and then for a missing hook, which has a fixed error for each call.
	ssize_t read(void *buf, size_t n) override
	{
		if (gone()) { return _node->gone_errno.load(); }

		return _node->ops->read ? _node->ops->read(&_file, (char *)buf, n) : -EACCES;
	}

	ssize_t write(const void *buf, size_t n) override
	{
		if (gone()) { return _node->gone_errno.load(); }

		return _node->ops->write ? _node->ops->write(&_file, (const char *)buf, n) : -EACCES;
	}

	off_t seek(off_t off, int whence) override
	{
		if (gone()) { return _node->gone_errno.load(); }

		return _node->ops->seek ? _node->ops->seek(&_file, off, whence) : -ESPIPE;
	}

	int ioctl(int cmd, unsigned long arg) override
	{
		if (gone()) { return _node->gone_errno.load(); }

		return _node->ops->ioctl ? _node->ops->ioctl(&_file, cmd, arg) : -ENOTTY;
	}

	// With setup true it arms the record, with false it takes it down. For an unregistered driver
	// arming reports an error, while taking down does nothing and succeeds, since the driver can't
	// be called.
	int poll(tav_pollfd_struct_t *fds, bool setup) override
	{
		if (gone()) {
			if (setup) {
				fds->revents |= TAV_POLLERR;
			}

			return setup ? _node->gone_errno.load() : 0;
		}

		if (!_node->ops->poll) {
			return OpenFile::poll(fds, setup);
		}

		return _node->ops->poll(&_file, fds, setup);
	}

	// Built from the node alone, so it goes on working after the driver is unregistered.
	int fstat(struct stat *st) override
	{
		*st = {};
		st->st_mode = (_node->block ? S_IFBLK : S_IFCHR) | (_node->mode & 0777);
		return 0;
	}

	// The count drops before the close hook runs, so on the last close the hook sees i_crefs at 0.
	// It also drops when the driver has been unregistered and the hook is skipped.
	int close() override
	{
		if (!_opened) {
			return 0;
		}

		_node->pub.i_crefs = --_node->opens;

		// A driver that was unregistered may be gone: it is not called any more.
		if (gone() || !_node->ops->close) {
			return 0;
		}

		return _node->ops->close(&_file);
	}

private:
	bool gone() const { return _node->deleted.load(); }

	std::shared_ptr<DriverNode> _node;
	file _file{};
	bool _opened{false};
};

// What a path leads to: node is set for Driver, fs and rel for Mounted. The shared pointers let
// the caller go on after the VFS lock is released.
struct Resolved {
	enum Kind { None, Driver, Mounted, PseudoDir } kind{None};
	std::shared_ptr<DriverNode> node;
	std::shared_ptr<FileSystem> fs;
	std::string rel;
	bool readonly{false};
};

// True for paths strictly below dir, not for dir itself. "/dev/x" is below "/dev", but "/device"
// is not, because the character after the prefix must be a slash. The root needs its own case
// since its name already ends in that slash.
bool has_prefix_dir(const std::string &path, const std::string &dir)
{
	if (dir == "/") {
		return path.size() > 1;
	}

	return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// VFS lock held.
Resolved resolve_locked(const std::string &path)
{
	Resolved r;
	// An exact driver path comes before the mounts, so a device registered below a mount point
	// stays reachable.
	auto d = g_drivers.find(path);

	if (d != g_drivers.end()) {
		r.kind = Resolved::Driver;
		r.node = d->second;
		return r;
	}

	const Mount *best = nullptr;

	for (const Mount &m : g_mounts) {
		// The longest matching target wins: with "/fs" and "/fs/microsd" both mounted,
		// "/fs/microsd/log" belongs to the second.
		if ((path == m.target || has_prefix_dir(path, m.target)) && (!best || m.target.size() > best->target.size())) {
			best = &m;
		}
	}

	if (best) {
		r.kind = Resolved::Mounted;
		r.fs = best->fs;
		// The extra 1 skips the slash: "/fs/microsd/log/a" with a target of 11 characters gives
		// "log/a". An empty rel stands for the root of the file system.
		r.rel = path == best->target ? std::string() : path.substr(best->target.size() + 1);
		return r;
	}

	if (path == "/") {
		r.kind = Resolved::PseudoDir;
		return r;
	}

	// Pseudo directories are not stored. "/dev" exists for as long as a driver or a mount lies
	// somewhere below it.
	for (const auto &e : g_drivers) {
		if (has_prefix_dir(e.first, path)) {
			r.kind = Resolved::PseudoDir;
			return r;
		}
	}

	for (const Mount &m : g_mounts) {
		if (has_prefix_dir(m.target, path)) {
			r.kind = Resolved::PseudoDir;
			return r;
		}
	}

	return r;
}

// Children of a pseudo directory: next components of driver paths and mount points.
void pseudo_children_locked(const std::string &dir, std::vector<tav_dirent_s> *out)
{
	std::map<std::string, uint8_t> names;
	auto add = [&](const std::string & path, uint8_t leaf_type) {
		if (!has_prefix_dir(path, dir)) {
			return;
		}

		// For dir "/dev" and path "/dev/a/b" the name starts at 5 and the next slash is at 6, so
		// the child is "a" and a directory. For "/dev/a" no slash follows, and the child has the
		// type of the entry itself.
		size_t start = dir == "/" ? 1 : dir.size() + 1;
		size_t slash = path.find('/', start);
		std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
		uint8_t type = slash == std::string::npos ? leaf_type : TAV_DTYPE_DIRECTORY;

		// The first entry for a name wins. Since "/dev/a" sorts before "/dev/a/b", a driver that
		// also has paths below it is listed as a device.
		if (!names.count(name)) {
			names[name] = type;
		}
	};

	for (const auto &e : g_drivers) {
		add(e.first, e.second->block ? TAV_DTYPE_BLK : TAV_DTYPE_CHR);
	}

	for (const Mount &m : g_mounts) {
		add(m.target, TAV_DTYPE_DIRECTORY);
	}

	for (const auto &n : names) {
		tav_dirent_s de{};
		de.d_type = n.second;
		// The record is zeroed and its last byte is left alone, so a name that is too long is cut
		// but still terminated.
		strncpy(de.d_name, n.first.c_str(), sizeof(de.d_name) - 1);
		out->push_back(de);
	}
}

// Returns an error for a malformed path only; a path where nothing exists gives 0 with kind None.
// The lock covers just the lookup, so drivers and file systems are called without it.
int resolve(const char *path, std::string &norm, Resolved &r)
{
	int e = normalize(path, norm);

	if (e < 0) {
		return e;
	}

	HostLock l(g_lock);
	r = resolve_locked(norm);
	return 0;
}

// Turns the negative errno used inside the VFS into the errno and -1 that callers of the tav_*
// functions expect.
int fail(int neg_errno)
{
	errno = -neg_errno;
	return -1;
}

int register_node(const char *path, const file_operations *fops, mode_t mode, void *priv, bool block)
{
	std::string norm;

	if (!path || normalize(path, norm) < 0 || norm == "/") {
		return -EINVAL;
	}

	auto node = std::make_shared<DriverNode>();
	node->path = norm;
	node->ops = fops;
	node->block = block;
	node->mode = mode;
	node->pub.i_private = priv;
	node->pub.i_ops = fops;
	node->pub.i_mode = mode;
	// The node is filled in before it enters the table, so no other thread can find it half set
	// up.
	HostLock l(g_lock);
	// This local hides the function fail() here; the registration calls return negative errnos
	// directly and don't set errno.
	auto fail = g_failing_registrations.find(norm);

	if (fail != g_failing_registrations.end()) {
		// An injected failure comes first, even when the path is already taken.
		return fail->second;
	}

	if (g_drivers.count(norm)) {
		return -EEXIST;
	}

	g_drivers[norm] = node;
	return 0;
}

int unregister_node(const char *path, bool block, int gone_errno = -ENODEV)
{
	std::string norm;

	if (!path || normalize(path, norm) < 0) {
		return -EINVAL;
	}

	HostLock l(g_lock);
	auto it = g_drivers.find(norm);

	// A block device can't be removed by the character driver call, nor the other way round.
	if (it == g_drivers.end() || it->second->block != block) {
		return -ENOENT;
	}

	// Stored before deleted: open files look at deleted first and then read this without the lock,
	// so in the other order they could still answer the default error.
	it->second->gone_errno = gone_errno;
	it->second->deleted = true;
	g_drivers.erase(it);
	return 0;
}

} // namespace

// Like unregister_driver(), but files still open on the driver answer neg_errno from now on
// instead of -ENODEV.
int unregister_driver_answering(const char *path, int neg_errno)
{
	return unregister_node(path, false, neg_errno);
}

// The default for file systems that don't keep track of space: block and free counts stay 0.
int FileSystem::statfs(struct statfs *sf)
{
	*sf = {};
	sf->f_bsize = 512;
	sf->f_namelen = 64;
	return 0;
}

// A file system that doesn't override these four can't be changed through them.
int FileSystem::mkdir(const std::string &, mode_t) { return -EROFS; }
int FileSystem::rmdir(const std::string &) { return -EROFS; }
int FileSystem::unlink(const std::string &) { return -EROFS; }
int FileSystem::rename(const std::string &, const std::string &) { return -EROFS; }

// Collapses repeated slashes, drops "." and a trailing slash: "/dev//./x/" becomes "/dev/x". A
// ".." component is refused rather than resolved, so a result can't climb out of a mount point.
// After an error out may hold part of the path and must not be used.
int normalize(const char *path, std::string &out)
{
	if (!path || path[0] != '/') {
		return -ENOENT;
	}

	if (strlen(path) >= kMaxPath) {
		return -ENAMETOOLONG;
	}

	out.clear();
	const char *p = path;

	while (*p) {
		while (*p == '/') {
			p++;
		}

		const char *s = p;

		while (*p && *p != '/') {
			p++;
		}

		size_t n = (size_t)(p - s);

		// An empty component comes from a trailing slash; the text is then at its end and the loop
		// stops.
		if (n == 0 || (n == 1 && s[0] == '.')) {
			continue;
		}

		if (n == 2 && s[0] == '.' && s[1] == '.') {
			return -EACCES;
		}

		out += '/';
		out.append(s, n);
	}

	// Paths such as "/", "//" and "/." have no components left and mean the root.
	if (out.empty()) {
		out = "/";
	}

	return 0;
}

// A target may lie below another mount, but it can't be the root, an existing mount point or a
// driver's path. type is copied into a string, so it must not be null.
int mount_fs(const std::string &target, std::shared_ptr<FileSystem> fs, const char *type)
{
	std::string norm;
	int e = normalize(target.c_str(), norm);

	if (e < 0) {
		return e;
	}

	if (norm == "/") {
		return -EINVAL;
	}

	HostLock l(g_lock);

	for (const Mount &m : g_mounts) {
		if (m.target == norm) {
			return -EBUSY;
		}
	}

	if (g_drivers.count(norm)) {
		return -EEXIST;
	}

	g_mounts.push_back(Mount{norm, type, std::move(fs)});
	return 0;
}

// Doesn't look for open files; it only takes the mount out of the list, so new lookups no longer
// find it.
int umount(const char *target)
{
	std::string norm;
	int e = normalize(target, norm);

	if (e < 0) {
		return e;
	}

	HostLock l(g_lock);

	for (auto it = g_mounts.begin(); it != g_mounts.end(); ++it) {
		if (it->target == norm) {
			g_mounts.erase(it);
			return 0;
		}
	}

	return -EINVAL;
}

// True for the mount point itself; a path below it gives false.
bool is_mounted(const char *target)
{
	std::string norm;

	if (normalize(target, norm) < 0) {
		return false;
	}

	HostLock l(g_lock);

	for (const Mount &m : g_mounts) {
		if (m.target == norm) {
			return true;
		}
	}

	return false;
}

// Pairs of type and target, in the order of mounting, copied so that the caller needs no lock.
std::vector<std::pair<std::string, std::string>> mounts()
{
	std::vector<std::pair<std::string, std::string>> out;
	HostLock l(g_lock);

	for (const Mount &m : g_mounts) {
		out.emplace_back(m.type, m.target);
	}

	return out;
}

void reset()
{
	HostLock l(g_lock);

	// Nodes are marked before the table lets go of them, so files still open stop calling their
	// drivers. Injected registration failures stay; clear_registration_failures() removes those.
	for (auto &d : g_drivers) {
		d.second->deleted = true;
	}

	g_drivers.clear();
	g_mounts.clear();
}

// A negative error makes every registration of this path fail until it is cleared, and zero or a
// positive value clears it. A path that can't be normalized is ignored.
void fail_registration(const std::string &path, int error)
{
	std::string norm;

	if (normalize(path.c_str(), norm) < 0) {
		return;
	}

	HostLock l(g_lock);

	if (error < 0) {
		g_failing_registrations[norm] = error;

	} else {
		g_failing_registrations.erase(norm);
	}
}

void clear_registration_failures()
{
	HostLock l(g_lock);
	g_failing_registrations.clear();
}

// The reference returned keeps the description alive for the whole call, even if another thread
// closes the descriptor meanwhile.
std::shared_ptr<OpenFile> lookup_fd(int fd)
{
	return current_fds()->get(fd);
}

} // namespace vfs
} // namespace emu

using namespace emu;
using namespace emu::vfs;

extern "C" {

int register_driver(const char *path, const struct file_operations *fops, mode_t mode, void *priv)
{
	// DriverFile reads the table without checking the pointer, so a null one is refused here.
	if (!fops) {
		return -EINVAL;
	}

	return register_node(path, fops, mode, priv, false);
}

int unregister_driver(const char *path)
{
	return unregister_node(path, false);
}

// Replaces an earlier hook, and null takes it away. Block devices are refused as if the path did
// not exist.
int register_driver_unlink(const char *path, int (*unlink)(struct inode *inode))
{
	std::string norm;

	if (!path || normalize(path, norm) < 0) {
		return -ENOENT;
	}

	HostLock l(g_lock);
	auto it = g_drivers.find(norm);

	if (it == g_drivers.end() || it->second->block) {
		return -ENOENT;
	}

	it->second->unlink = unlink;
	return 0;
}

int register_blockdriver(const char *path, mode_t mode, void *priv)
{
	// One empty table serves all block devices, which keeps the node's ops pointer from being
	// null.
	static const file_operations none{};
	return register_node(path, &none, mode, priv, true);
}

int unregister_blockdriver(const char *path)
{
	return unregister_node(path, true);
}

void poll_notify(tav_pollfd_struct_t **afds, int nfds, tav_pollevent_t eventset)
{
	HostLock l(kernel::lock());

	for (int i = 0; i < nfds; i++) {
		// Empty slots are skipped, so a driver can pass its whole array of waiters.
		if (afds[i]) {
			notify_one_locked(afds[i], eventset);
		}
	}
}

int tav_open(const char *path, int flags, ...)
{
	mode_t mode = 0;

	// The mode argument exists only with O_CREAT; without it there may be nothing to read. It is
	// fetched as an int because narrower types are promoted when passed through the dots.
	if (flags & O_CREAT) {
		va_list ap;
		va_start(ap, flags);
		mode = (mode_t)va_arg(ap, int);
		va_end(ap);
	}

	std::string norm;
	Resolved r;
	int e = resolve(path, norm, r);

	if (e < 0) {
		return fail(e);
	}

	std::shared_ptr<OpenFile> f;

	switch (r.kind) {
	case Resolved::Driver: {
			// The driver's path already exists, so an exclusive create has to fail.
			if ((flags & O_CREAT) && (flags & O_EXCL)) {
				return fail(-EEXIST);
			}

			auto df = std::make_shared<DriverFile>(r.node, flags);
			e = df->open();

			if (e < 0) {
				return fail(e);
			}

			f = df;
			break;
		}

	case Resolved::Mounted:
		e = r.fs->open(r.rel, flags, mode, &f);

		if (e < 0) {
			return fail(e);
		}

		break;

	case Resolved::PseudoDir:
		return fail(-EISDIR);

	case Resolved::None:
		return fail(-ENOENT);
	}

	int fd = current_fds()->install(f);

	if (fd < 0) {
		// The file is open but got no descriptor, so it is let go here, before the error is
		// reported.
		release(f);
		return fail(fd);
	}

	return fd;
}

int tav_close(int fd)
{
	int r = current_fds()->close(fd);
	return r < 0 ? fail(r) : 0;
}

ssize_t tav_read(int fd, void *buffer, size_t buflen)
{
	std::shared_ptr<OpenFile> f = lookup_fd(fd);

	if (!f || !f->readable()) {
		return fail(-EBADF);
	}

	ssize_t r = f->read(buffer, buflen);
	// Runs after the transfer, so a cancellation that arrived while the call was blocked is acted
	// on, and before fail(), so errno is set last.
	kernel::check_cancel();
	return r < 0 ? fail((int)r) : r;
}

ssize_t tav_write(int fd, const void *buffer, size_t buflen)
{
	std::shared_ptr<OpenFile> f = lookup_fd(fd);

	if (!f || !f->writable()) {
		return fail(-EBADF);
	}

	ssize_t r = f->write(buffer, buflen);
	kernel::check_cancel();
	return r < 0 ? fail((int)r) : r;
}

off_t tav_lseek(int fd, off_t offset, int whence)
{
	std::shared_ptr<OpenFile> f = lookup_fd(fd);

	if (!f) {
		return fail(-EBADF);
	}

	off_t r = f->seek(offset, whence);
	return r < 0 ? fail((int)r) : r;
}

int tav_ioctl(int fd, int cmd, unsigned long arg)
{
	std::shared_ptr<OpenFile> f = lookup_fd(fd);

	if (!f) {
		return fail(-EBADF);
	}

	int r = f->ioctl(cmd, arg);
	kernel::check_cancel();
	// Results above 0 are passed on, unlike in tav_fsync() or tav_fstat().
	return r < 0 ? fail(r) : r;
}

int tav_fsync(int fd)
{
	std::shared_ptr<OpenFile> f = lookup_fd(fd);

	if (!f) {
		return fail(-EBADF);
	}

	int r = f->fsync();
	return r < 0 ? fail(r) : 0;
}

// Once set up, a poll record's flags are set by drivers holding the
// interrupt mask and by the emulation's endpoints holding the kernel lock.
static bool poll_flagged(const tav_pollfd_struct_t &fds)
{
	// The mask is taken first and the lock inside it, then released in reverse, so neither kind of
	// writer can be halfway through while the flags are read.
	const irqstate_t flags = up_irq_save();
	bool any;
	{
		HostLock k(kernel::lock());
		any = fds.revents != 0;
	}
	up_irq_restore(flags);
	return any;
}

// Arms every record, waits on one semaphore, then takes every armed record down. The records point
// to a semaphore on this stack, so the function must not return while a file can still post it.
int tav_poll(tav_pollfd_struct_t *fds, unsigned int nfds, int timeout_ms)
{
	std::vector<std::shared_ptr<OpenFile>> files(nfds);
	sem_t sem;
	sync::sem_init(&sem, 0);
	bool ready = false;

	for (unsigned i = 0; i < nfds; i++) {
		fds[i].revents = 0;
		fds[i].sem = &sem;

		// A negative descriptor marks an unused record: it keeps revents at 0 and is not counted.
		if (fds[i].fd < 0) {
			continue;
		}

		files[i] = lookup_fd(fds[i].fd);

		if (!files[i]) {
			fds[i].revents = TAV_POLLNVAL;
			ready = true;
			continue;
		}

		if (files[i]->poll(&fds[i], true) < 0) {
			fds[i].revents |= TAV_POLLERR;
			// Emptying the slot keeps the take-down loop from calling a file that was not armed.
			files[i].reset();
		}

		// Arming may already report an event. The loop still goes on, so that the other records
		// get their state as well.
		if (poll_flagged(fds[i])) {
			ready = true;
		}
	}

	int wait = 0;

	if (!ready && timeout_ms != 0) {
		// The cast comes before the multiplication so that long timeouts don't overflow 32 bits. A
		// negative timeout waits without end, and 0 skips the wait.
		kernel::Deadline d = timeout_ms < 0 ? kernel::never() : kernel::after_us((uint64_t)timeout_ms * 1000u);
		wait = sync::sem_wait(&sem, d);
	}

	int count = 0;

	for (unsigned i = 0; i < nfds; i++) {
		if (files[i]) {
			files[i]->poll(&fds[i], false);
		}

		fds[i].sem = nullptr;
		// Counted after the take-down, so it includes events that came during the wait; after a
		// timeout with no events it is 0.
		count += fds[i].revents ? 1 : 0;
	}

	// Acted on only now, when the records no longer refer to the semaphore.
	if (wait == ECANCELED) {
		kernel::check_cancel();
	}

	return count;
}

// Drivers and pseudo directories have just a type and permission bits; their other fields, size
// and times among them, are 0. Mounted paths are answered by their file system.
int tav_stat(const char *path, struct stat *buf)
{
	std::string norm;
	Resolved r;
	int e = resolve(path, norm, r);

	if (e < 0) {
		return fail(e);
	}

	switch (r.kind) {
	case Resolved::Driver:
		*buf = {};
		buf->st_mode = (r.node->block ? S_IFBLK : S_IFCHR) | (r.node->mode & 0777);
		return 0;

	case Resolved::Mounted:
		e = r.fs->stat(r.rel, buf);
		return e < 0 ? fail(e) : 0;

	case Resolved::PseudoDir:
		*buf = {};
		buf->st_mode = S_IFDIR | 0777;
		return 0;

	default:
		return fail(-ENOENT);
	}
}

int tav_fstat(int fd, struct stat *buf)
{
	std::shared_ptr<OpenFile> f = lookup_fd(fd);

	if (!f) {
		return fail(-EBADF);
	}

	int r = f->fstat(buf);
	return r < 0 ? fail(r) : 0;
}

int tav_statfs(const char *path, struct statfs *buf)
{
	std::string norm;
	Resolved r;
	int e = resolve(path, norm, r);

	if (e < 0) {
		return fail(e);
	}

	// Drivers and pseudo directories belong to no mounted file system and get the fixed values
	// below, with no space reported.
	if (r.kind == Resolved::Mounted) {
		e = r.fs->statfs(buf);
		return e < 0 ? fail(e) : 0;
	}

	if (r.kind == Resolved::None) {
		return fail(-ENOENT);
	}

	*buf = {};
	buf->f_bsize = 512;
	buf->f_namelen = 64;
	return 0;
}

// Shared by mkdir, rmdir and unlink: op runs for mounted paths, and exists_err is the answer when
// the path is a driver or a pseudo directory. op is a plain function pointer, so the lambdas can't
// capture, and the mode is handed through as an argument.
static int on_fs(const char *path, int (*op)(FileSystem &, const std::string &, mode_t), mode_t mode, int exists_err)
{
	std::string norm;
	Resolved r;
	int e = resolve(path, norm, r);

	if (e < 0) {
		return fail(e);
	}

	switch (r.kind) {
	case Resolved::Mounted:
		e = op(*r.fs, r.rel, mode);
		return e < 0 ? fail(e) : 0;

	case Resolved::None:
		return fail(-ENOENT);

	default:
		return fail(exists_err);
	}
}

int tav_mkdir(const char *path, mode_t mode)
{
	return on_fs(path, [](FileSystem & fs, const std::string & rel, mode_t m) {
		// An empty rel is the mount point itself, which each of these calls refuses before the
		// file system is asked.
		return rel.empty() ? -EEXIST : fs.mkdir(rel, m);
	}, mode, -EEXIST);
}

int tav_rmdir(const char *path)
{
	return on_fs(path, [](FileSystem & fs, const std::string & rel, mode_t) {
		return rel.empty() ? -EBUSY : fs.rmdir(rel);
	}, 0, -EACCES);
}

int tav_unlink(const char *path)
{
	std::string norm;
	Resolved r;

	// A driver with its own hook is handled here. Everything else, including a path that failed to
	// resolve, goes on to on_fs(), which resolves it again and reports the error.
	if (resolve(path, norm, r) == 0 && r.kind == Resolved::Driver) {
		int (*unlink)(inode *) = r.node->unlink.load();

		if (unlink != nullptr) {
			// Called without the VFS lock, so the hook may unregister the driver; r.node keeps the
			// inode alive until it returns.
			const int e = unlink(&r.node->pub);
			return e < 0 ? fail(e) : 0;
		}
	}

	return on_fs(path, [](FileSystem & fs, const std::string & rel, mode_t) {
		return rel.empty() ? -EISDIR : fs.unlink(rel);
	}, 0, -EACCES);
}

int tav_rename(const char *oldpath, const char *newpath)
{
	std::string a, b;
	Resolved ra, rb;
	int e = resolve(oldpath, a, ra);

	if (e == 0) {
		e = resolve(newpath, b, rb);
	}

	if (e < 0) {
		return fail(e);
	}

	if (ra.kind == Resolved::None) {
		return fail(-ENOENT);
	}

	// Both paths must lie in the same file system. A target outside every mount counts as another
	// one, so moving a file from the card to "/dev/x" gives EXDEV.
	if (ra.kind != Resolved::Mounted || rb.kind != Resolved::Mounted || ra.fs != rb.fs) {
		return fail(-EXDEV);
	}

	// Neither path may be a mount point itself.
	if (ra.rel.empty() || rb.rel.empty()) {
		return fail(-EBUSY);
	}

	e = ra.fs->rename(ra.rel, rb.rel);
	return e < 0 ? fail(e) : 0;
}

int tav_access(const char *path, int amode)
{
	struct stat st;

	if (tav_stat(path, &st) < 0) {
		return -1;
	}

	// Write access is refused on a read-only file system. Otherwise existing is enough: permission
	// bits and the other access modes are not looked at.
	if (amode & W_OK) {
		std::string norm;
		Resolved r;
		resolve(path, norm, r);

		if (r.kind == Resolved::Mounted && r.fs->readonly()) {
			return fail(-EROFS);
		}
	}

	return 0;
}

int tav_dup(int fd)
{
	std::shared_ptr<OpenFile> f = lookup_fd(fd);

	if (!f) {
		return fail(-EBADF);
	}

	// Both descriptors refer to the same description, so they share its position and flags.
	int r = current_fds()->install(f);
	return r < 0 ? fail(r) : r;
}

int tav_dup2(int fd, int fd2)
{
	std::shared_ptr<OpenFile> f = lookup_fd(fd);

	if (!f) {
		return fail(-EBADF);
	}

	// Comes after the lookup, so that a closed descriptor still gives EBADF, and leaves the
	// descriptor as it is.
	if (fd == fd2) {
		return fd2;
	}

	int r = current_fds()->install_at(fd2, f);
	return r < 0 ? fail(r) : r;
}

int tav_pipe(int fds[2])
{
	std::shared_ptr<OpenFile> ends[2];
	int e = vfs::pipe(ends);

	if (e < 0) {
		return fail(e);
	}

	// Fetched once so that both ends go into the same table. fds is written only after both have a
	// number.
	std::shared_ptr<FdTable> t = current_fds();
	int a = t->install(ends[0]);

	if (a < 0) {
		return fail(a);
	}

	int b = t->install(ends[1]);

	if (b < 0) {
		// Takes the first end out again, so that a failed call leaves no descriptor behind.
		t->close(a);
		return fail(b);
	}

	fds[0] = a;
	fds[1] = b;
	return 0;
}

// A copy of the listing made at opendir time; names added or removed later don't show up in it.
struct tav_dir_s {
	std::vector<tav_dirent_s> entries;
	size_t pos{0};
	tav_dirent_s current{};
};

tav_dir_t *tav_opendir(const char *path)
{
	std::string norm;
	Resolved r;
	int e = resolve(path, norm, r);

	if (e < 0) {
		fail(e);
		return nullptr;
	}

	auto *d = new tav_dir_s();

	if (r.kind == Resolved::Mounted) {
		e = r.fs->list(r.rel, &d->entries);

	} else if (r.kind == Resolved::PseudoDir) {
		// resolve() has released the lock, so it is taken again here; the directory may have
		// changed or emptied in between, which then gives a shorter list.
		HostLock l(g_lock);
		pseudo_children_locked(norm, &d->entries);

	} else {
		e = r.kind == Resolved::Driver ? -ENOTDIR : -ENOENT;
	}

	if (e < 0) {
		delete d;
		fail(e);
		return nullptr;
	}

	return d;
}

// The entry lives in the directory object and is overwritten by the next call, so callers must
// copy what they keep. The end of the list returns null and leaves errno alone.
struct tav_dirent_s *tav_readdir(tav_dir_t *dir)
{
	if (!dir || dir->pos >= dir->entries.size()) {
		return nullptr;
	}

	dir->current = dir->entries[dir->pos++];
	return &dir->current;
}

// Also frees the entry last returned by tav_readdir().
int tav_closedir(tav_dir_t *dir)
{
	if (!dir) {
		return fail(-EBADF);
	}

	delete dir;
	return 0;
}

} // extern "C"

// Open file descriptions and descriptor tables.
#include <emulation/vfs/file.h>

#include <emulation/os/tcb.h>

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace emu
{
namespace vfs
{

// Defaults for a subclass that does not override an operation: no reading or writing, no position,
// no ioctl, and a sync that succeeds.
ssize_t OpenFile::read(void *, size_t) { return -EBADF; }
ssize_t OpenFile::write(const void *, size_t) { return -EBADF; }
off_t OpenFile::seek(off_t, int) { return -ESPIPE; }
int OpenFile::ioctl(int, unsigned long) { return -ENOTTY; }
int OpenFile::fsync() { return 0; }

int OpenFile::poll(tav_pollfd_struct_t *fds, bool setup)
{
	if (setup) {
		fds->revents |= fds->events & (TAV_POLLIN | TAV_POLLOUT);
	}

	return 0;
}

int OpenFile::fstat(struct stat *st)
{
	*st = {};
	st->st_mode = S_IFCHR | 0666;
	return 0;
}

namespace
{
// The description that release() on this thread lets go of, and what its
// close gave.
struct Releasing {
	const OpenFile *file;
	int result;
};

// One slot per thread, because the close whose result release() wants runs on the releasing thread
// itself.
thread_local Releasing *t_releasing = nullptr;
} // namespace

// The atomic exchange lets one caller through to close(). Later callers get 0 and do not close
// again.
int OpenFile::close_once()
{
	bool expected = false;

	if (!_closed.compare_exchange_strong(expected, true)) {
		return 0;
	}

	int r = close();

	// A close that runs from a destructor has no return path, so the result is left here for
	// release(). The pointer comparison keeps the close of some other description from overwriting
	// it.
	if (t_releasing && t_releasing->file == this) {
		t_releasing->result = r;
	}

	return r;
}

namespace
{
// A descriptor of the process itself (used outside emulated tasks).
class HostFdFile : public OpenFile
{
public:
	// There is no close() override, so dropping the last reference leaves the process's own
	// descriptor open.
	HostFdFile(int fd, int oflags) : OpenFile(oflags), _fd(fd) {}

	ssize_t read(void *buf, size_t n) override
	{
		ssize_t r = ::read(_fd, buf, n);
		return r < 0 ? -errno : r;
	}

	ssize_t write(const void *buf, size_t n) override
	{
		ssize_t r = ::write(_fd, buf, n);
		return r < 0 ? -errno : r;
	}

	int ioctl(int cmd, unsigned long arg) override
	{
		if (cmd == FIONREAD) {
			int n = 0;

			if (::ioctl(_fd, FIONREAD, &n) < 0) {
				return -errno;
			}

			*(int *)arg = n;
			return 0;
		}

		return -ENOTTY;
	}

	int poll(tav_pollfd_struct_t *fds, bool setup) override
	{
		if (setup) {
			struct pollfd p{_fd, (short)((fds->events & TAV_POLLIN ? POLLIN : 0) | (fds->events & TAV_POLLOUT ? POLLOUT : 0)), 0};

			// A zero timeout samples the state of the descriptor and returns at once, so the
			// caller is not held up in a host wait.
			if (::poll(&p, 1, 0) > 0) {
				fds->revents |= (p.revents & POLLIN ? TAV_POLLIN : 0) | (p.revents & POLLOUT ? TAV_POLLOUT : 0) |
						(p.revents & POLLHUP ? TAV_POLLHUP : 0);
			}
		}

		return 0;
	}

private:
	int _fd;
};

std::shared_ptr<FdTable> make_host_table()
{
	auto t = std::make_shared<FdTable>();
	t->install_at(0, std::make_shared<HostFdFile>(0, O_RDONLY));
	t->install_at(1, std::make_shared<HostFdFile>(1, O_WRONLY));
	t->install_at(2, std::make_shared<HostFdFile>(2, O_WRONLY));
	return t;
}
} // namespace

FdTable::~FdTable()
{
	clear();
}

std::shared_ptr<OpenFile> FdTable::get(int fd)
{
	if (fd < 0 || fd >= kMax) {
		return nullptr;
	}

	// The copy made under the lock is a reference of its own: the description stays open for the
	// caller even if another thread closes fd meanwhile.
	HostLock l(_lock);
	return _fds[fd];
}

int FdTable::install(std::shared_ptr<OpenFile> f, int min_fd)
{
	HostLock l(_lock);

	// With 0, 1 and 2 in use, min_fd = 0 gives 3 and min_fd = 10 gives 10. A negative min_fd
	// counts as 0.
	for (int i = min_fd < 0 ? 0 : min_fd; i < kMax; i++) {
		if (!_fds[i]) {
			_fds[i] = std::move(f);
			return i;
		}
	}

	return -EMFILE;
}

int FdTable::install_at(int fd, std::shared_ptr<OpenFile> f)
{
	if (fd < 0 || fd >= kMax) {
		return -EBADF;
	}

	std::shared_ptr<OpenFile> old;
	{
		HostLock l(_lock);
		old = std::move(_fds[fd]);
		_fds[fd] = std::move(f);
	}
	// Done after the lock is dropped, because this may run the description's close(). An empty
	// slot leaves `old` null, for which release() does nothing.
	release(old);
	return fd;
}

int FdTable::close(int fd)
{
	if (fd < 0 || fd >= kMax) {
		return -EBADF;
	}

	std::shared_ptr<OpenFile> old;
	{
		HostLock l(_lock);
		old = std::move(_fds[fd]);
	}

	if (!old) {
		return -EBADF;
	}

	return release(old);
}

std::shared_ptr<FdTable> FdTable::clone_stdio()
{
	auto t = std::make_shared<FdTable>();
	// Only the source is locked, as no other thread can see the new table yet. The descriptions
	// are shared, not duplicated, so both tables use the same file position.
	HostLock l(_lock);

	for (int i = 0; i < 3; i++) {
		t->_fds[i] = _fds[i];
	}

	return t;
}

int FdTable::count()
{
	HostLock l(_lock);
	int n = 0;

	for (const auto &f : _fds) {
		n += f ? 1 : 0;
	}

	return n;
}

void FdTable::clear()
{
	// Slots are emptied one at a time so that each close runs without the table lock held.
	for (int i = 0; i < kMax; i++) {
		std::shared_ptr<OpenFile> old;
		{
			HostLock l(_lock);
			old = std::move(_fds[i]);
		}
		release(old);
	}
}

// The description closes in its destructor, on the thread that drops the last
// reference: the reference count's decrement orders that after every other
// holder's last use. (Asking use_count() first would not: it is a relaxed
// read, so a close could miss another thread's last write.)
int release(std::shared_ptr<OpenFile> &f)
{
	Releasing releasing{f.get(), 0};
	// Saved and put back because a close() may itself release another description on this thread;
	// the outer call must still find its own record afterwards.
	Releasing *outer = t_releasing;
	t_releasing = &releasing;
	f.reset();
	t_releasing = outer;
	return releasing.result;
}

std::shared_ptr<FdTable> host_fds()
{
	// The pointer is initialised once, even with concurrent first calls, and is not deleted, so
	// the table stays usable during process exit.
	static std::shared_ptr<FdTable> *t = new std::shared_ptr<FdTable>(make_host_table());
	return *t;
}

std::shared_ptr<FdTable> current_fds()
{
	std::shared_ptr<Group> g = current_group();
	return g && g->fds ? g->fds : host_fds();
}

} // namespace vfs
} // namespace emu

#pragma once

// Open file descriptions and per-task descriptor tables.

#include <emulation/os/host.h>

#include <atomic>

#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <tav_platform_common/posix.h>

namespace emu
{
namespace vfs
{

// What a descriptor refers to; shared by descriptors made with dup/dup2 and
// by the stdio descriptors a new task inherits. Operations return a negative
// errno on failure.
class OpenFile
{
public:
	explicit OpenFile(int oflags) : _oflags(oflags) {}
	virtual ~OpenFile() = default;
	OpenFile(const OpenFile &) = delete;
	OpenFile &operator=(const OpenFile &) = delete;

	virtual ssize_t read(void *buf, size_t n);
	virtual ssize_t write(const void *buf, size_t n);
	virtual off_t seek(off_t off, int whence);
	virtual int ioctl(int cmd, unsigned long arg);
	// OS poll semantics: setup records `fds` (and may report at once), teardown forgets it.
	virtual int poll(tav_pollfd_struct_t *fds, bool setup);
	virtual int fsync();
	virtual int fstat(struct stat *st);
	// Called once, when the last reference goes: a subclass that overrides
	// it calls close_once() from its destructor.
	virtual int close() { return 0; }

	int oflags() const { return _oflags; }
	bool readable() const { return (_oflags & O_ACCMODE) != O_WRONLY; }
	bool writable() const { return (_oflags & O_ACCMODE) != O_RDONLY; }

	// Closes once; the result of the first call.
	int close_once();

protected:
	int _oflags;

private:
	std::atomic<bool> _closed{false};
};

class FdTable
{
public:
	static constexpr int kMax = 64;

	~FdTable();

	std::shared_ptr<OpenFile> get(int fd);
	// Lowest free descriptor >= min_fd, or -EMFILE.
	int install(std::shared_ptr<OpenFile> f, int min_fd = 0);
	// Puts `f` at `fd`, closing what was there.
	int install_at(int fd, std::shared_ptr<OpenFile> f);
	// Removes `fd`; closes the description when it was the last reference.
	int close(int fd);
	// A new table holding descriptors 0, 1 and 2 of this one.
	std::shared_ptr<FdTable> clone_stdio();
	// Number of descriptors in use.
	int count();
	void clear();

private:
	HostMutex _lock;
	std::shared_ptr<OpenFile> _fds[kMax];
};

// The table of the calling task, or the host's table outside any task
// (descriptors 0, 1, 2 = the process's own).
std::shared_ptr<FdTable> current_fds();
std::shared_ptr<FdTable> host_fds();

// Releases a reference; when it was the last one, the description closes on
// this thread (after every other holder's last use) and this is close()'s
// result, else 0.
int release(std::shared_ptr<OpenFile> &f);

} // namespace vfs
} // namespace emu

// Pipes: a bounded byte ring between a read end and a write end, pollable,
// with FIONREAD. Reads block until data or until no writer is left (EOF);
// writes block until there is room, and fail with EPIPE when no reader is left.
#include <emulation/vfs/fs.h>

#include <emulation/os/kernel.h>

#include <cerrno>
#include <nuttx/sched.h>
#include <sys/ioctl.h>
#include <vector>

namespace emu
{
namespace vfs
{
namespace
{
// Two PipeEnd objects share one PipeBuffer, and each holds a reference, so the ring outlives
// whichever end goes first. Readers and writers sleep on the same key, so a change on either side
// wakes both kinds and each sleeper tests its condition again. Pollers are kept in one set per
// direction and are notified next to the wake-up.
constexpr size_t kPipeSize = 1024;

// Guarded by the kernel lock.
struct PipeBuffer {
	std::vector<char> ring = std::vector<char>(kPipeSize);
	size_t head{0};
	// The stored bytes start at head and wrap: with head 1000 and count 100 the next byte goes to
	// index 76.
	size_t count{0};
	int readers{1};
	int writers{1};
	PollSet read_polls;
	PollSet write_polls;

	uintptr_t key() const { return (uintptr_t)this; }
};

class PipeEnd : public OpenFile
{
public:
	PipeEnd(std::shared_ptr<PipeBuffer> buf, bool write_end)
		: OpenFile(write_end ? O_WRONLY : O_RDONLY), _buf(std::move(buf)), _write(write_end) {}

	~PipeEnd() override { close_once(); }

	ssize_t read(void *out, size_t n) override
	{
		HostLock l(kernel::lock());
		PipeBuffer &b = *_buf;

		// Data is tested before writers, so bytes left by a departed writer are still delivered
		// before EOF. It is a loop because another reader may empty the ring first.
		while (b.count == 0) {
			if (b.writers == 0) {
				return 0;
			}

			if (_oflags & O_NONBLOCK) {
				return -EAGAIN;
			}

			int r = kernel::block_locked(b.key(), kernel::never(), TSTATE_WAIT_SEM);

			if (r != 0) {
				return -r;
			}
		}

		size_t got = n < b.count ? n : b.count;

		for (size_t i = 0; i < got; i++) {
			((char *)out)[i] = b.ring[(b.head + i) % kPipeSize];
		}

		b.head = (b.head + got) % kPipeSize;
		b.count -= got;
		kernel::wake_locked(b.key(), INT32_MAX);
		b.write_polls.notify_locked(TAV_POLLOUT);
		return (ssize_t)got;
	}

	ssize_t write(const void *in, size_t n) override
	{
		HostLock l(kernel::lock());
		PipeBuffer &b = *_buf;
		size_t done = 0;

		while (done < n) {
			if (b.readers == 0) {
				// Bytes already stored are reported first; the error is returned only by a call
				// that stored nothing.
				return done ? (ssize_t)done : -EPIPE;
			}

			if (b.count == kPipeSize) {
				if (_oflags & O_NONBLOCK) {
					return done ? (ssize_t)done : -EAGAIN;
				}

				int r = kernel::block_locked(b.key(), kernel::never(), TSTATE_WAIT_SEM);

				if (r != 0) {
					return done ? (ssize_t)done : -r;
				}

				continue;
			}

			while (done < n && b.count < kPipeSize) {
				b.ring[(b.head + b.count) % kPipeSize] = ((const char *)in)[done++];
				b.count++;
			}

			// Waking after each filled stretch lets a reader drain the ring during a write larger
			// than 1024 bytes, before the writer sleeps on it again.
			kernel::wake_locked(b.key(), INT32_MAX);
			b.read_polls.notify_locked(TAV_POLLIN);
		}

		return (ssize_t)done;
	}

	int ioctl(int cmd, unsigned long arg) override
	{
		if (cmd == FIONREAD && !_write) {
			HostLock l(kernel::lock());
			*(int *)arg = (int)_buf->count;
			return 0;
		}

		return -ENOTTY;
	}

	int poll(tav_pollfd_struct_t *fds, bool setup) override
	{
		HostLock l(kernel::lock());
		PipeBuffer &b = *_buf;
		PollSet &set = _write ? b.write_polls : b.read_polls;

		if (!setup) {
			set.remove(fds);
			return 0;
		}

		set.add(fds);
		tav_pollevent_t now = 0;

		if (_write) {
			now = b.readers == 0 ? TAV_POLLERR : (b.count < kPipeSize ? TAV_POLLOUT : 0);

		} else {
			now = (b.count > 0 ? TAV_POLLIN : 0) | (b.writers == 0 ? TAV_POLLHUP : 0);
		}

		// Readiness that already exists must be reported at setup, since the set is notified only
		// on later changes.
		if (now) {
			notify_one_locked(fds, now);
		}

		return 0;
	}

	int fstat(struct stat *st) override
	{
		*st = {};
		st->st_mode = S_IFIFO | 0666;
		return 0;
	}

	int close() override
	{
		HostLock l(kernel::lock());
		PipeBuffer &b = *_buf;

		if (_write) {
			b.writers--;
			b.read_polls.notify_locked(TAV_POLLHUP);

		} else {
			b.readers--;
			b.write_polls.notify_locked(TAV_POLLERR);
		}

		kernel::wake_locked(b.key(), INT32_MAX);
		return 0;
	}

private:
	std::shared_ptr<PipeBuffer> _buf;
	bool _write;
};
} // namespace

int pipe(std::shared_ptr<OpenFile> ends[2])
{
	auto buf = std::make_shared<PipeBuffer>();
	ends[0] = std::make_shared<PipeEnd>(buf, false);
	ends[1] = std::make_shared<PipeEnd>(buf, true);
	return 0;
}

} // namespace vfs
} // namespace emu

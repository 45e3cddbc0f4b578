// The standard devices: /dev/null and /dev/console.
#include <emulation/vfs/console.h>
#include <emulation/vfs/fs.h>

#include <emulation/os/host.h>
#include <emulation/os/kernel.h>
#include <emulation/chip/termios_codes.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <nuttx/fs/fs.h>
#include <nuttx/sched.h>
#include <sys/ioctl.h>

namespace emu
{
namespace
{
// Console state, guarded by the kernel lock (readers block in emulated waits).
struct ConsoleState {
	// con_read takes bytes from the front and console::input() appends at the back, so readers get
	// them in the order they were typed.
	std::deque<char> in;
	bool eof{false};
	vfs::PollSet polls;
	// The object's address is the wait key: con_read blocks on it, and input() and input_eof()
	// wake it.
	uintptr_t key() const { return (uintptr_t)this; }
};
// Allocated and not deleted here, so the state outlives static destruction and late threads can
// still reach it.
ConsoleState &g_con = *new ConsoleState();

// A lock apart from the kernel lock: output() holds it while the sink runs, so replacing the sink
// waits until a running call has finished.
HostMutex &g_sink_lock = *new HostMutex(false);
console::Sink &g_sink = *new console::Sink();

ssize_t null_read(file *, char *, size_t) { return 0; }
ssize_t null_write(file *, const char *, size_t n) { return (ssize_t)n; }

int null_poll(file *, tav_pollfd_struct_t *fds, bool setup)
{
	if (setup) {
		// The null device never blocks, so it reports readiness at once and records nothing that
		// teardown would have to remove.
		fds->revents |= fds->events & (TAV_POLLIN | TAV_POLLOUT);
	}

	return 0;
}

const file_operations g_null_ops = {nullptr, nullptr, null_read, null_write, nullptr, nullptr, null_poll};

ssize_t con_read(file *filep, char *buf, size_t n)
{
	HostLock l(kernel::lock());

	// Tested again after each wake, because another reader may have taken the bytes first. End of
	// file counts only once the buffer is empty, so bytes typed before it are still delivered.
	while (g_con.in.empty()) {
		if (g_con.eof) {
			return 0;
		}

		if (filep->f_oflags & O_NONBLOCK) {
			return -EAGAIN;
		}

		int r = kernel::block_locked(g_con.key(), kernel::never(), TSTATE_WAIT_SEM);

		if (r != 0) {
			return -r;
		}
	}

	size_t got = 0;

	// A read returns what is there instead of waiting for n bytes: with 5 buffered, n = 3 returns
	// 3 and leaves 2, while n = 8 returns 5.
	while (got < n && !g_con.in.empty()) {
		buf[got++] = g_con.in.front();
		g_con.in.pop_front();
	}

	return (ssize_t)got;
}

ssize_t con_write(file *, const char *buf, size_t n)
{
	console::output(buf, n);
	return (ssize_t)n;
}

int con_ioctl(file *, int cmd, unsigned long arg)
{
	if (cmd == FIONREAD) {
		HostLock l(kernel::lock());
		*(int *)arg = (int)g_con.in.size();
		return 0;
	}

	// Terminal attributes only while a terminal is behind the console (the
	// shell edits the line itself; nothing is settable).
	if (cmd == serial::IOC_TCGETS && console::terminal()) {
		*(struct termios *)arg = termios{};
		return 0;
	}

	return -ENOTTY;
}

int con_poll(file *, tav_pollfd_struct_t *fds, bool setup)
{
	HostLock l(kernel::lock());

	if (!setup) {
		g_con.polls.remove(fds);
		return 0;
	}

	// Recording and reporting happen under one hold of the kernel lock, so input that arrives in
	// between cannot go unnoticed.
	g_con.polls.add(fds);
	tav_pollevent_t now = TAV_POLLOUT | (g_con.in.empty() ? 0 : TAV_POLLIN) | (g_con.eof ? TAV_POLLHUP : 0);
	vfs::notify_one_locked(fds, now);
	return 0;
}

const file_operations g_console_ops = {nullptr, nullptr, con_read, con_write, nullptr, con_ioctl, con_poll};
} // namespace

namespace console
{
namespace
{
std::atomic<bool> g_terminal{false};
}

void set_terminal(bool t)
{
	g_terminal = t;
}

bool terminal()
{
	return g_terminal;
}

void set_sink(Sink sink)
{
	HostLock l(g_sink_lock);
	g_sink = std::move(sink);
}

void output(const char *data, size_t n)
{
	HostLock l(g_sink_lock);

	if (g_sink) {
		g_sink(data, n);
	}
}

void input(const char *data, size_t n)
{
	HostLock l(kernel::lock());
	g_con.in.insert(g_con.in.end(), data, data + n);
	kernel::wake_locked(g_con.key(), INT32_MAX);
	g_con.polls.notify_locked(TAV_POLLIN);
}

void input_eof()
{
	HostLock l(kernel::lock());
	g_con.eof = true;
	// Wakes the waiting readers together, since each of them has to return 0 now that no further
	// input will wake it.
	kernel::wake_locked(g_con.key(), INT32_MAX);
	g_con.polls.notify_locked(TAV_POLLIN | TAV_POLLHUP);
}

void reset()
{
	HostLock l(kernel::lock());
	g_con.in.clear();
	g_con.eof = false;
}
} // namespace console

namespace vfs
{
void register_standard_devices()
{
	register_driver("/dev/null", &g_null_ops, 0666, nullptr);
	register_driver("/dev/console", &g_console_ops, 0666, nullptr);
}
} // namespace vfs
} // namespace emu

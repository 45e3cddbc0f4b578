// The operating-system services behind the shell's ps, free, mount, umount,
// mkfatfs, usleep, sercon, serdis and reboot, and the application-call trace.
#include <emulation/os/shell_services.h>

#include <emulation/os/host.h>
#include <emulation/os/kernel.h>
#include <emulation/os/stacks.h>
#include <emulation/os/tcb.h>
#include <emulation/os/sync.h>

#include <emulation/vfs/fs.h>
#include <emulation/vfs/sdcard.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <nuttx/board.h>
#include <nuttx/sched.h>
#include <string>
#include <unistd.h>

namespace emu
{
namespace
{
// Allocated on the heap and not deleted, so it stays usable during static destruction. It covers
// the trace descriptor from opening through each write to closing.
HostMutex &g_lock = *new HostMutex(false);
// -1 means tracing is off: trace() then drops the line it built.
int g_trace_fd = -1;
// Null until set_usb_serial_hooks() runs; meanwhile sercon() and serdis() return -ENODEV.
int (*g_usb_connect)() = nullptr;
int (*g_usb_disconnect)() = nullptr;

const char *state_name(int state)
{
	switch (state) {
	case TSTATE_TASK_PENDING: return "PENDING";

	case TSTATE_TASK_READYTORUN: return "READY";

	case TSTATE_TASK_RUNNING: return "RUNNING";

	case TSTATE_TASK_INACTIVE: return "INACTIVE";

	case TSTATE_WAIT_SEM: return "w:sem";

	case TSTATE_WAIT_SIG: return "w:sig";

	default: return "INVALID";
	}
}

class OsShellServices : public ShellServices
{
public:
	int list_tasks(ShellTaskInfo *tasks, int max) override
	{
		struct Fill {
			ShellTaskInfo *tasks;
			int max;
			int n;
		} f{tasks, max, 0};
		nxsched_foreach([](tcb_s * t, void *arg) {
			Fill *fill = (Fill *)arg;

			// The callback returns nothing that could end the walk, so tasks past max are passed
			// over one by one.
			if (fill->n >= fill->max) {
				return;
			}

			ShellTaskInfo &i = fill->tasks[fill->n++];
			i = ShellTaskInfo{};
			i.pid = t->pid;
			i.priority = t->sched_priority;
			i.base_priority = t->base_priority;
			i.state = state_name(tasks::state_of(t));
			i.stack_size = (uint32_t)t->adj_stack_size;
			// Host stacks are larger than the task asked for by stacks::factor(), so the measured
			// use is scaled back: with a factor of 16, 32768 bytes used show as 2048.
			i.stack_used = (uint32_t)(up_check_tcbstack(t) / stacks::factor());
			// The entry was reset above and the copy stops one byte short, which leaves a long
			// name terminated.
			strncpy(i.name, t->name, sizeof(i.name) - 1);
		}, &f);
		return f.n;
	}

	int memory(ShellMemInfo *info) override
	{
		// The host allocator's figures: the emulation has no board heap of its own.
		struct mallinfo2 m = mallinfo2();
		// Blocks that malloc maps directly are counted in hblkhd, not in arena or uordblks, so
		// they are added to both total and used. Sums beyond 32 bits are clamped, not wrapped.
		size_t total = m.arena + m.hblkhd;
		info->total = (uint32_t)(total > UINT32_MAX ? UINT32_MAX : total);
		info->used = (uint32_t)((m.uordblks + m.hblkhd) > UINT32_MAX ? UINT32_MAX : m.uordblks + m.hblkhd);
		info->free = (uint32_t)(m.fordblks > UINT32_MAX ? UINT32_MAX : m.fordblks);
		// mallinfo2 gives no largest free block; the free total is its upper bound.
		info->largest = info->free;
		return 0;
	}

	int mount(const char *type, const char *source, const char *target) override
	{
		return vfs::mount(source, target, type, false);
	}

	int umount(const char *target) override
	{
		return vfs::umount(target);
	}

	int mkfatfs(const char *device, int fat_bits) override
	{
		if (fat_bits != 0 && fat_bits != 12 && fat_bits != 16 && fat_bits != 32) {
			return -EINVAL;
		}

		struct stat st;

		// A path that does not exist gives -ENOENT; one that exists but is not the SD card's block
		// device gives -ENODEV.
		if (tav_stat(device, &st) < 0) {
			return -ENOENT;
		}

		if (!S_ISBLK(st.st_mode) || strcmp(device, "/dev/mmcsd0") != 0) {
			return -ENODEV;
		}

		return sd::format();
	}

	int sercon() override
	{
		return g_usb_connect ? g_usb_connect() : -ENODEV;
	}

	int serdis() override
	{
		return g_usb_disconnect ? g_usb_disconnect() : -ENODEV;
	}

	int reboot(bool to_bootloader) override
	{
		return board_reboot_request(to_bootloader ? 1 : 0);
	}

	void sleep_us(uint32_t us) override
	{
		if (us > 0) {
			// Widened before multiplying: 5000000 us is 5000000000 ns, more than 32 bits hold.
			sync::sleep_ns((uint64_t)us * 1000u);
		}
	}

	void trace(int argc, const char *const argv[], int status) override
	{
		std::string line;
		char head[64];
		uint64_t us = kernel::now_us();
		tcb_s *self = nxsched_self();
		// The six-digit padding keeps the fraction right: 1000042 us prints as 1.000042. A caller
		// outside any task shows as "-".
		snprintf(head, sizeof(head), "%llu.%06llu [%s]", (unsigned long long)(us / 1000000u),
			 (unsigned long long)(us % 1000000u), self ? self->name : "-");
		line = head;

		for (int i = 0; i < argc; i++) {
			line += ' ';
			line += argv[i];
		}

		line += " -> " + std::to_string(status) + "\n";
		// The line is complete before the lock is taken, so the lock is held only for one append.
		HostLock l(g_lock);

		if (g_trace_fd >= 0) {
			ssize_t r = ::write(g_trace_fd, line.data(), line.size());
			(void)r;
		}
	}
};

OsShellServices g_services;
} // namespace

namespace os_shell
{
void install(const std::string &instance_dir)
{
	HostLock l(g_lock);

	if (g_trace_fd >= 0) {
		::close(g_trace_fd);
	}

	std::string path = instance_dir + "/trace.log";
	// If the open fails the descriptor is -1 and the services are installed all the same, without
	// a trace. O_NOFOLLOW refuses a symbolic link as trace.log.
	g_trace_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
	shell_set_services(&g_services);
}

void remove()
{
	// Detached before the file is closed. A trace() already under way waits for the lock, then
	// finds -1 and writes nothing.
	shell_set_services(nullptr);
	HostLock l(g_lock);

	if (g_trace_fd >= 0) {
		::close(g_trace_fd);
		g_trace_fd = -1;
	}
}
} // namespace os_shell

void set_usb_serial_hooks(int (*connect)(), int (*disconnect)())
{
	HostLock l(g_lock);
	g_usb_connect = connect;
	g_usb_disconnect = disconnect;
}
} // namespace emu

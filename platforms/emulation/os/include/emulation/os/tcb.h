#pragma once

// The emulation's record of a task or thread, and of a task group (a task and
// the threads it created, which share its descriptors and environment).

#include <emulation/os/host.h>
#include <emulation/os/kernel.h>
#include <emulation/os/stacks.h>

#include <atomic>
#include <emulation/task.h>
#include <memory>
#include <nuttx/sched.h>
#include <string>
#include <vector>

namespace emu
{
namespace vfs
{
class FdTable;
}

struct Group {
	pid_t pid{-1};
	std::shared_ptr<vfs::FdTable> fds;
	HostMutex env_lock;
	std::vector<std::unique_ptr<char[]>> env; // "NAME=VALUE"
};

struct Tcb {
	tcb_s pub{};
	std::shared_ptr<Group> group;
	pthread_t thread{};
	bool has_thread{false};
	// The running thread's own id, for real-time scheduling (guarded by the registry lock).
	pthread_t self_thread{};
	bool running{false};
	stacks::Stack stack{};
	std::vector<std::string> args;
	std::vector<char *> argv;
	task_main_t entry{nullptr};
	void *(*pentry)(void *){nullptr};
	void *parg{nullptr};
	std::atomic<bool> deleted{false};
	// Set while the thread runs its exit clean-up: deletion no longer interrupts it.
	std::atomic<bool> exiting{false};
	kernel::Waiter waiter;
};

// Ends the calling emulated thread: records the status (tasks) or the return
// value (threads), wakes joiners, then leaves the thread.
[[noreturn]] void task_exit_current(int status, void *retval);

// The calling thread's group: its task's, or null outside any task.
std::shared_ptr<Group> current_group();

namespace tasks
{
// Creates a record and its thread. `creator_group` null: a new group whose
// stdio descriptors are copied from the caller's. Returns pid or -errno.
int start(const char *name, int priority, int policy, size_t nominal_stack, bool is_pthread,
	  task_main_t entry, char *const argv[], void *(*pentry)(void *), void *parg,
	  pthread_t *thread_out, pid_t fixed_pid = -1);

// The task's state, which its thread changes under the kernel lock.
uint8_t state_of(const tcb_s *tcb);

// A record without a thread (the idle pseudo-task).
int add_pseudo_task(pid_t pid, const char *name, int priority, size_t stack);

// Deletes every live task (board shutdown) and waits until their threads ended.
bool delete_all_and_wait(uint64_t host_timeout_ns);
void reset_pids();
int live_count();
} // namespace tasks

} // namespace emu

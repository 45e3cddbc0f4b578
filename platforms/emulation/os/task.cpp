// Task and thread records: creation, deletion, exit, join and the registry.
#include <emulation/os/tcb.h>

#include <emulation/vfs/file.h>
#include <emulation/os/crash.h>
#include <emulation/os/realtime.h>
#include <emulation/os/stacks.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <emulation/task.h>
#include <nuttx/sched.h>
#include <nuttx/sched_note.h>
#include <sched.h>

namespace emu
{
namespace
{
constexpr pid_t kFirstDynamicPid = 4;
// Ended tasks whose exit status is kept for late joins.
constexpr size_t kDeadRecords = 256;

// Registry: guarded by g_reg (recursive, so foreach handlers may look up tasks).
HostMutex &g_reg = *new HostMutex(true);
// A null slot is free. The index has no relation to the pid, so lookups scan the whole table.
Tcb *g_slots[CONFIG_MAX_TASKS];
pid_t g_next_pid = kFirstDynamicPid;

// Life records, guarded by the kernel lock: alive tasks and recent exits.
struct Life {
	pid_t pid;
	pthread_t thread;
	bool has_thread;
	bool is_pthread;
	bool alive;
	int status;
	void *ret;
};
std::deque<Life> &g_lives = *new std::deque<Life>();

// sched_lock: owner thread and depth, guarded by the kernel lock.
uintptr_t g_sched_owner = 0;
int g_sched_depth = 0;
// Its address identifies the thread as owner of sched_lock. This also works for a thread that has
// no Tcb.
thread_local char t_sched_id;

uintptr_t join_key(pid_t pid)
{
	// Pid 5 gives 5 * 8 + 1 = 41. The low three bits are 001, so a join key also differs from the
	// sleep key 3.
	return ((uintptr_t)pid << 3) | 1u; // odd: never an object address
}

uintptr_t sched_key()
{
	return (uintptr_t)&g_sched_owner;
}

// Searches from the newest record, because a pid can come back after reset_pids() or as a fixed
// pid. The pointer is good just while the kernel lock stays held: trimming may move or erase
// records during a wait.
Life *find_life_locked(pid_t pid)
{
	for (auto it = g_lives.rbegin(); it != g_lives.rend(); ++it) {
		if (it->pid == pid) {
			return &*it;
		}
	}

	return nullptr;
}

// Newest first here too, since the host may give a new thread the handle of one already joined.
Life *find_life_by_thread_locked(pthread_t t)
{
	for (auto it = g_lives.rbegin(); it != g_lives.rend(); ++it) {
		if (it->has_thread && pthread_equal(it->thread, t)) {
			return &*it;
		}
	}

	return nullptr;
}

// Drops the oldest ended records beyond the limit and keeps the living ones. With 258 ended
// records the two oldest go.
void trim_lives_locked()
{
	size_t dead = 0;

	for (const Life &l : g_lives) {
		dead += l.alive ? 0 : 1;
	}

	for (auto it = g_lives.begin(); dead > kDeadRecords && it != g_lives.end();) {
		if (!it->alive) {
			it = g_lives.erase(it);
			dead--;

		} else {
			++it;
		}
	}
}

Tcb *find_locked(pid_t pid)
{
	for (Tcb *t : g_slots) {
		if (t && t->pub.pid == pid) {
			return t;
		}
	}

	return nullptr;
}

bool pid_in_use_locked(pid_t pid)
{
	return find_locked(pid) != nullptr;
}

// Threads that ended, waiting to be joined on the host and have their stacks freed.
HostMutex &g_reap_lock = *new HostMutex(false);
HostCond &g_reap_cv = *new HostCond();
std::deque<Tcb *> &g_reap = *new std::deque<Tcb *>();
bool g_reaper_started = false;
// Records taken off g_reap but not yet freed. Without this count reap_flush() would see an empty
// queue and return too early.
int g_reaping = 0;

void *reaper_main(void *)
{
	__real_pthread_setname_np(pthread_self(), "reaper");
	g_reap_lock.lock();

	for (;;) {
		while (g_reap.empty()) {
			g_reap_cv.wait(g_reap_lock);
		}

		Tcb *t = g_reap.front();
		g_reap.pop_front();
		g_reaping++;
		// Released during the join, so that other ending threads can queue themselves meanwhile.
		g_reap_lock.unlock();
		// A thread runs on its stack until its very end, so the stack and the Tcb are freed after
		// the join and not by the thread itself.
		__real_pthread_join(t->thread, nullptr);
		stacks::release(t->stack);
		delete t;
		g_reap_lock.lock();
		g_reaping--;
		g_reap_cv.broadcast();
	}

	return nullptr;
}

// Takes over ownership of t. The first call starts the reaper thread.
void reap(Tcb *t)
{
	HostLock l(g_reap_lock);

	if (!g_reaper_started) {
		g_reaper_started = true;
		pthread_t th;
		__real_pthread_create(&th, nullptr, reaper_main, nullptr);
		__real_pthread_detach(th);
	}

	g_reap.push_back(t);
	g_reap_cv.broadcast();
}

void reap_flush()
{
	HostLock l(g_reap_lock);

	// The queue must be empty and the record in work finished. The wait wakes at least every 100
	// ms to test this again.
	while (!g_reap.empty() || g_reaping > 0) {
		g_reap_cv.wait_until(g_reap_lock, host_monotonic_ns() + 100000000ull);
	}
}

// Waits until no other thread holds sched_lock (tasks created under it start after the unlock).
void sched_gate()
{
	HostLock l(kernel::lock());
	uintptr_t me = (uintptr_t)&t_sched_id;

	while (g_sched_owner != 0 && g_sched_owner != me) {
		// A deleted task stops waiting here; thread_main then calls check_cancel() before the
		// entry function.
		if (kernel::block_locked(sched_key(), kernel::never(), TSTATE_WAIT_SEM) == ECANCELED) {
			break;
		}
	}
}

void *thread_main(void *arg)
{
	Tcb *t = (Tcb *)arg;
	kernel::set_self(t);
	{
		// The creator counted it as running; it runs once it has the processor.
		HostLock k(kernel::lock());
		kernel::cpu_acquire_locked(t->waiter, t->pub.sched_priority);
	}
	// The new task enters the scheduler's notes and runs.
	sched_note_start(&t->pub);
	sched_note_resume(&t->pub);
	{
		// A priority set before this point is applied here, later ones by set_priority().
		HostLock r(g_reg);
		t->self_thread = pthread_self();
		t->running = true;
		realtime::apply(t->self_thread, t->pub.sched_priority);
	}
	char shortname[16];
	// Linux thread names hold 15 characters and the terminator, so longer names are cut.
	strncpy(shortname, t->pub.name, sizeof(shortname) - 1);
	shortname[sizeof(shortname) - 1] = '\0';
	__real_pthread_setname_np(pthread_self(), shortname);
	crash::thread_begin();
	sched_gate();
	// A task deleted before it got this far ends without entering its entry function.
	kernel::check_cancel();

	if (t->pentry) {
		void *ret = t->pentry(t->parg);
		task_exit_current(0, ret);
	}

	// argv ends with a null pointer that is not counted: "app", "-v", null has size 3 and gives
	// argc 2.
	int status = t->entry((int)t->argv.size() - 1, t->argv.data());
	task_exit_current(status, nullptr);
}

// Null becomes an empty name. The field needs room for CONFIG_TASK_NAME_SIZE characters plus the
// terminator.
void copy_name(tcb_s &pub, const char *name)
{
	strncpy(pub.name, name ? name : "", CONFIG_TASK_NAME_SIZE);
	pub.name[CONFIG_TASK_NAME_SIZE] = '\0';
}

// Limits before narrowing: 300 becomes 255 and -5 becomes 0, where a bare cast would wrap.
uint8_t clamp_priority(int p)
{
	return (uint8_t)(p < 0 ? 0 : (p > 255 ? 255 : p));
}

} // namespace

std::shared_ptr<Group> current_group()
{
	Tcb *t = kernel::self();
	return t ? t->group : nullptr;
}

// Takes the calling task apart in steps: it leaves the scheduler's view, drops its group, clears
// its slot, publishes its result and gives its Tcb to the reaper. No lock may be held on entry,
// since it takes g_reg and then the kernel lock and does not return.
[[noreturn]] void task_exit_current(int status, void *retval)
{
	Tcb *t = kernel::self();

	if (!t) {
		// A thread that is no task ends the whole process with this status.
		__real_exit(status);
	}

	// Set first, so that a deletion arriving now does not wake this thread with ECANCELED in the
	// middle of its exit.
	t->exiting = true;
	{
		HostLock r(g_reg);
		// From here set_priority() changes the record but leaves the host thread alone.
		t->running = false;
	}
	crash::thread_end();
	// The interrupt mask is state of the task: it ends with the task (a task
	// reset from a masked crash hook would hold it for ever).
	kernel::irq_release_for_wait();
	sched_note_stop(&t->pub);

	// Divided by the stack factor so that it compares with the nominal size the task asked for.
	size_t used = stacks::used(t->stack) / stacks::factor();

	if (t->pub.adj_stack_size && used > t->pub.adj_stack_size) {
		emu_log("emulation: %s used about %zu of its %zu stack bytes", t->pub.name, used, t->pub.adj_stack_size);
	}

	{
		HostLock k(kernel::lock());
		t->pub.task_state = TSTATE_TASK_INACTIVE;
	}
	// Descriptors and environment go with the last thread of the group.
	t->group.reset();
	{
		HostLock r(g_reg);

		for (Tcb *&slot : g_slots) {
			if (slot == t) {
				slot = nullptr;
			}
		}

		// Taken inside g_reg, in the same order as in start() and task_delete(). The opposite
		// order could deadlock with them.
		HostLock k(kernel::lock());
		Life *life = find_life_locked(t->pub.pid);

		// The result is stored before the joiners are woken, so they find it complete. The record
		// may be absent after delete_all_and_wait() cleared the list.
		if (life) {
			life->alive = false;
			life->status = status;
			life->ret = retval;
		}

		kernel::wake_locked(join_key(t->pub.pid), INT32_MAX);

		// A thread ending while it holds sched_lock gives it up.
		if (g_sched_owner == (uintptr_t)&t_sched_id) {
			g_sched_owner = 0;
			g_sched_depth = 0;
			kernel::wake_locked(sched_key(), INT32_MAX);
		}

		trim_lives_locked();
		kernel::cpu_release_locked(t->waiter);
		kernel::thread_ended_locked();
	}
	kernel::set_self(nullptr);
	// The Tcb stays valid until this thread has really ended, because the reaper joins before it
	// deletes.
	reap(t);
	__real_pthread_exit(nullptr);
}

namespace tasks
{

// Creates a task or a pthread and returns its pid or a negative errno. A task gets its own group,
// and a pthread joins its creator's. A negative fixed_pid asks for the next free number.
int start(const char *name, int priority, int policy, size_t nominal_stack, bool is_pthread,
	  task_main_t entry, char *const argv[], void *(*pentry)(void *), void *parg,
	  pthread_t *thread_out, pid_t fixed_pid)
{
	Tcb *creator = kernel::self();

	// A pthread shares its creator's group, so a thread outside the emulation cannot create one.
	if (is_pthread && !creator) {
		return -EINVAL;
	}

	Tcb *t = new Tcb();
	copy_name(t->pub, name);
	t->pub.sched_priority = t->pub.base_priority = clamp_priority(priority);
	t->pub.policy = policy;
	t->pub.ttype = is_pthread ? TCB_FLAG_TTYPE_PTHREAD : TCB_FLAG_TTYPE_TASK;
	t->pub.adj_stack_size = nominal_stack;
	t->pub.task_state = TSTATE_TASK_RUNNING;
	t->entry = entry;
	t->pentry = pentry;
	t->parg = parg;

	if (is_pthread) {
		t->group = creator->group;

	} else {
		t->group = std::make_shared<Group>();
		std::shared_ptr<vfs::FdTable> from = creator ? creator->group->fds : vfs::host_fds();
		// A new task inherits just the standard streams: from its creator, or from the host's
		// table when there is none.
		t->group->fds = from ? from->clone_stdio() : std::make_shared<vfs::FdTable>();

		if (creator) {
			HostLock l(creator->group->env_lock);

			for (const auto &e : creator->group->env) {
				// Each string is copied, so later changes in one task's environment do not show in
				// the other.
				size_t n = strlen(e.get()) + 1;
				std::unique_ptr<char[]> c(new char[n]);
				memcpy(c.get(), e.get(), n);
				t->group->env.push_back(std::move(c));
			}
		}

		if (argv) {
			for (int i = 0; argv[i]; i++) {
				t->args.emplace_back(argv[i]);
			}
		}

		// The pointers are taken after args is complete, since adding strings could move those
		// already stored.
		for (auto &a : t->args) {
			t->argv.push_back(&a[0]);
		}

		t->argv.push_back(nullptr);
	}

	// Held to the end of the function, so the slot and pid chosen below stay free until used, and
	// the new thread stops in thread_main until the record is complete.
	HostLock r(g_reg);
	int slot = -1;

	for (int i = 0; i < CONFIG_MAX_TASKS; i++) {
		if (!g_slots[i]) {
			slot = i;
			break;
		}
	}

	if (slot < 0 || (fixed_pid >= 0 && pid_in_use_locked(fixed_pid))) {
		delete t;
		return slot < 0 ? -EAGAIN : -EEXIST;
	}

	pid_t pid = fixed_pid;

	if (pid < 0) {
		// Skips numbers still in use: with 4 and 5 taken, the task gets 6 and the search next
		// starts at 7.
		while (pid_in_use_locked(g_next_pid)) {
			g_next_pid++;
		}

		pid = g_next_pid++;
	}

	t->pub.pid = pid;

	if (!is_pthread) {
		// The group carries the pid of its first task; pthreads added later keep that number as
		// their group_pid.
		t->group->pid = pid;
	}

	t->pub.group_pid = t->group->pid;
	t->stack = stacks::allocate(nominal_stack);
	t->pub.stack_base_ptr = t->stack.base;
	t->pub.real_stack_size = t->stack.size;

	pthread_attr_t attr;
	__real_pthread_attr_init(&attr);
	pthread_attr_setstack(&attr, t->stack.base, t->stack.size);
	g_slots[slot] = t;
	{
		// Counted, queued and recorded before the host thread exists, so that it finds this state
		// ready when it starts.
		HostLock k(kernel::lock());
		kernel::thread_started_locked();
		kernel::cpu_enqueue_locked(t->waiter, t->pub.sched_priority);
		g_lives.push_back(Life{pid, pthread_t{}, false, is_pthread, true, 0, nullptr});
	}
	int err = __real_pthread_create(&t->thread, &attr, thread_main, t);
	__real_pthread_attr_destroy(&attr);

	// The host gave no thread, so the slot, stack and Tcb are released here and not by the reaper.
	// The life record stays as an ended one with the error as its status.
	if (err != 0) {
		g_slots[slot] = nullptr;
		{
			HostLock k(kernel::lock());
			Life *life = find_life_locked(pid);

			if (life) {
				life->alive = false;
				life->status = -err;
			}

			kernel::thread_ended_locked();
		}
		stacks::release(t->stack);
		delete t;
		return -err;
	}

	t->has_thread = true;
	{
		// The handle is known only after creation; from here on a join by pthread_t finds the
		// record.
		HostLock k(kernel::lock());
		Life *life = find_life_locked(pid);

		if (life) {
			life->thread = t->thread;
			life->has_thread = true;
		}
	}

	if (thread_out) {
		*thread_out = t->thread;
	}

	return pid;
}

uint8_t state_of(const tcb_s *tcb)
{
	HostLock k(kernel::lock());
	return tcb->task_state;
}

// Adds a registry entry with no thread and no life record. It shows up in listings, but
// task_join() answers -ESRCH and task_delete() fails with EPERM.
int add_pseudo_task(pid_t pid, const char *name, int priority, size_t stack)
{
	Tcb *t = new Tcb();
	copy_name(t->pub, name);
	t->pub.pid = t->pub.group_pid = pid;
	t->pub.sched_priority = t->pub.base_priority = clamp_priority(priority);
	t->pub.policy = SCHED_FIFO;
	t->pub.ttype = TCB_FLAG_TTYPE_KERNEL;
	t->pub.adj_stack_size = stack;
	t->pub.task_state = TSTATE_TASK_READYTORUN;
	t->group = std::make_shared<Group>();
	t->group->pid = pid;
	t->group->fds = std::make_shared<vfs::FdTable>();
	HostLock r(g_reg);

	if (pid_in_use_locked(pid)) {
		delete t;
		return -EEXIST;
	}

	for (Tcb *&slot : g_slots) {
		if (!slot) {
			slot = t;
			return pid;
		}
	}

	delete t;
	return -EAGAIN;
}

// Asks all other tasks to end and polls until they have left the registry. On a timeout it returns
// false, with the requests still standing and the entries without threads already removed.
bool delete_all_and_wait(uint64_t host_timeout_ns)
{
	Tcb *me = kernel::self();
	{
		HostLock r(g_reg);

		for (Tcb *&t : g_slots) {
			if (!t || t == me) {
				continue;
			}

			// No thread will clean up such an entry, so it is deleted on the spot.
			if (!t->has_thread) {
				delete t;
				t = nullptr;
				continue;
			}

			// Set for running tasks too, which notice it at their next blocking point. The wake
			// below reaches those already blocked.
			t->deleted = true;
			HostLock k(kernel::lock());

			if (t->waiter.linked && !t->exiting.load()) {
				kernel::wake_waiter_locked(&t->waiter, ECANCELED);
			}
		}
	}

	uint64_t end = host_monotonic_ns() + host_timeout_ns;

	// A calling task does not wait for itself, so one entry may remain.
	while (live_count() > (me ? 1 : 0)) {
		if (host_monotonic_ns() > end) {
			return false;
		}

		timespec ts{0, 1000000};
		__real_nanosleep(&ts, nullptr);
	}

	// A slot is emptied before its thread has fully ended, so stacks and Tcbs may still be in use
	// until this returns.
	reap_flush();
	HostLock k(kernel::lock());
	g_lives.clear();
	return true;
}

// Numbers of tasks still registered are not given out twice, because start() skips them.
void reset_pids()
{
	HostLock r(g_reg);
	g_next_pid = kFirstDynamicPid;
}

int live_count()
{
	HostLock r(g_reg);
	int n = 0;

	for (Tcb *t : g_slots) {
		n += t ? 1 : 0;
	}

	return n;
}

} // namespace tasks

int task_spawn(const char *name, int priority, int stack_size, task_main_t entry, char *const argv[])
{
	if (!entry || stack_size < 0) {
		return -EINVAL;
	}

	return tasks::start(name, priority, SCHED_FIFO, (size_t)stack_size, false, entry, argv, nullptr, nullptr,
			    nullptr);
}

// Waits (kernel lock held) until `pid` ended; false when the caller was deleted.
static bool wait_exit_locked(pid_t pid)
{
	Life *life;

	// The record is looked up again after each wake, as it may have moved. One that has vanished
	// counts as ended.
	while ((life = find_life_locked(pid)) && life->alive) {
		if (kernel::block_locked(join_key(pid), kernel::never(), TSTATE_WAIT_SEM) == ECANCELED) {
			return false;
		}
	}

	return true;
}

// Returns the exit status or a negative errno. The record is not consumed, so a second join gives
// the same status until trimming removes it.
int task_join(int pid)
{
	int status = -ESRCH;
	{
		HostLock k(kernel::lock());
		Life *life = find_life_locked(pid);

		if (!life || life->is_pthread) {
			return -ESRCH;
		}

		if (wait_exit_locked(pid)) {
			life = find_life_locked(pid);
			status = life ? life->status : -ESRCH;

		} else {
			status = -ECANCELED;
		}
	}
	kernel::check_cancel();
	return status;
}

int task_self()
{
	Tcb *t = kernel::self();
	return t ? t->pub.pid : -1;
}

// The pointer leads into the Tcb and is good just as long as the task's record exists.
const char *task_name(int pid)
{
	HostLock r(g_reg);
	Tcb *t = find_locked(pid);
	return t ? t->pub.name : nullptr;
}

namespace tasks
{
// Joins a firmware thread: its return value, or a negative errno.
int join_thread(pthread_t thread, void **ret, bool *known)
{
	{
		HostLock k(kernel::lock());
		Life *life = find_life_by_thread_locked(thread);
		*known = life != nullptr;

		if (!life) {
			return ESRCH;
		}

		// Copied out before the wait, during which the record may move or be dropped.
		pid_t pid = life->pid;

		if (wait_exit_locked(pid)) {
			life = find_life_locked(pid);

			if (ret) {
				*ret = life ? life->ret : nullptr;
			}

			return 0;
		}
	}
	kernel::check_cancel();
	return ESRCH;
}

// Also true for an ended thread while its life record is kept, whereas find_by_thread() finds
// registered ones.
bool is_emulated_thread(pthread_t thread)
{
	HostLock k(kernel::lock());
	return find_life_by_thread_locked(thread) != nullptr;
}

Tcb *find_by_thread(pthread_t thread)
{
	HostLock r(g_reg);

	for (Tcb *t : g_slots) {
		if (t && t->has_thread && pthread_equal(t->thread, thread)) {
			return t;
		}
	}

	return nullptr;
}

// Pid 0 means the caller, and a negative policy keeps the present one.
int set_priority(pid_t pid, int policy, int priority)
{
	HostLock r(g_reg);
	Tcb *t = pid == 0 ? kernel::self() : find_locked(pid);

	if (!t) {
		return -ESRCH;
	}

	if (policy >= 0) {
		t->pub.policy = policy;
	}

	t->pub.sched_priority = clamp_priority(priority);
	t->pub.base_priority = t->pub.sched_priority;

	// Before the thread is running, thread_main applies the stored priority itself; after its exit
	// began, the host thread must not be touched.
	if (t->running) {
		realtime::apply(t->self_thread, t->pub.sched_priority);
	}

	return 0;
}

int get_priority(pid_t pid, int *policy, int *priority)
{
	HostLock r(g_reg);
	Tcb *t = pid == 0 ? kernel::self() : find_locked(pid);

	if (!t) {
		return -ESRCH;
	}

	if (policy) {
		*policy = t->pub.policy;
	}

	if (priority) {
		*priority = t->pub.sched_priority;
	}

	return 0;
}
} // namespace tasks

} // namespace emu

using namespace emu;

extern "C" {

int task_create(const char *name, int priority, int stack_size, main_t entry, char *const argv[])
{
	// Puts the name in front, as argv[0]: "app" with {"-v"} becomes {"app", "-v", null}. start()
	// copies the strings, so this list may go when the call returns.
	std::vector<char *> args;
	args.push_back(const_cast<char *>(name ? name : ""));

	if (argv) {
		for (int i = 0; argv[i]; i++) {
			args.push_back(argv[i]);
		}
	}

	args.push_back(nullptr);
	int pid = emu::task_spawn(name, priority, stack_size, entry, args.data());

	if (pid < 0) {
		errno = -pid;
		return -1;
	}

	return pid;
}

int task_delete(pid_t pid)
{
	Tcb *me = kernel::self();

	if (pid == 0 || (me && me->pub.pid == pid)) {
		if (!me) {
			errno = EINVAL;
			return -1;
		}

		// Does not return, so the code below deals with other tasks.
		task_exit_current(EXIT_FAILURE, nullptr);
	}

	HostLock r(g_reg);
	Tcb *t = find_locked(pid);

	if (!t) {
		errno = ESRCH;
		return -1;
	}

	if (!t->has_thread) {
		errno = EPERM;
		return -1;
	}

	// This is a request: the call returns at once, and the task ends when it next reaches a
	// blocking point.
	t->deleted = true;
	HostLock k(kernel::lock());

	// linked means the task is blocked now. One already exiting is left to finish its own cleanup.
	if (t->waiter.linked && !t->exiting.load()) {
		kernel::wake_waiter_locked(&t->waiter, ECANCELED);
	}

	return 0;
}

struct tcb_s *nxsched_self(void)
{
	Tcb *t = kernel::self();
	return t ? &t->pub : nullptr;
}

struct tcb_s *nxsched_get_tcb(pid_t pid)
{
	HostLock r(g_reg);
	Tcb *t = find_locked(pid);
	return t ? &t->pub : nullptr;
}

// The handler runs with g_reg held. It may look up tasks, but one that takes long holds up
// creation and exit of others.
void nxsched_foreach(nxsched_foreach_t handler, void *arg)
{
	HostLock r(g_reg);

	for (Tcb *t : g_slots) {
		if (t) {
			handler(&t->pub, arg);
		}
	}
}

size_t up_check_tcbstack(struct tcb_s *tcb)
{
	HostLock r(g_reg);

	for (Tcb *t : g_slots) {
		// The pointer is compared with the registered tasks before use, so one that matches none
		// gives 0 and is not followed.
		if (t && &t->pub == tcb) {
			return stacks::used(t->stack);
		}
	}

	return 0;
}

int nxsched_open_files(struct tcb_s *tcb)
{
	HostLock r(g_reg);

	for (Tcb *t : g_slots) {
		if (t && &t->pub == tcb) {
			return (t->group && t->group->fds) ? t->group->fds->count() : 0;
		}
	}

	return 0;
}

void sched_lock(void)
{
	{
		HostLock k(kernel::lock());
		uintptr_t me = (uintptr_t)&t_sched_id;

		while (g_sched_owner != 0 && g_sched_owner != me) {
			if (kernel::block_locked(sched_key(), kernel::never(), TSTATE_WAIT_SEM) == ECANCELED) {
				break;
			}
		}

		// After a broken-off wait another thread may still be the owner; then the lock is not
		// taken. Nested calls by the owner raise the depth, and each needs its own sched_unlock().
		if (g_sched_owner == 0 || g_sched_owner == me) {
			g_sched_owner = me;
			g_sched_depth++;
		}
	}
	kernel::check_cancel();
}

void sched_unlock(void)
{
	HostLock k(kernel::lock());

	// A call by a thread that does not own the lock has no effect.
	if (g_sched_owner != (uintptr_t)&t_sched_id || g_sched_depth == 0) {
		return;
	}

	if (--g_sched_depth == 0) {
		g_sched_owner = 0;
		// Wakes all waiters, both those in sched_lock(), of which one wins, and new tasks held in
		// sched_gate().
		kernel::wake_locked(sched_key(), INT32_MAX);
	}
}

int sched_lockcount(void)
{
	HostLock k(kernel::lock());
	return g_sched_owner == (uintptr_t)&t_sched_id ? g_sched_depth : 0;
}

} // extern "C"

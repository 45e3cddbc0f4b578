// Thread-safe fake of the emulation's clock, interrupts, registers and tasks.

#include <tav_test/fake_os.h>

#include <emulation/clock.h>
#include <emulation/irq.h>
#include <emulation/mask_fake.h>
#include <emulation/registers.h>
#include <emulation/task.h>
#include <nuttx/sched.h>
#include <nuttx/semaphore.h>

#include "fake_os_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

extern "C" {
// Plays the board's clock, interrupts, registers and scheduler on the host. After reset(),
// simulated time moves only through run_until() and advance(), which fire clock events in order
// and deliver interrupts between them; register access goes to the model registered for the
// address. Spawned tasks and threads run as host threads, or inline if a runner is set, and leave
// records for tests to read. g_mask guards clock, vectors and regions, g_task_mutex the tasks,
// threads and attributes. The __wrap_ functions replace host calls at link time and reach the host
// through the __real_ names.
int __real_pthread_attr_setstacksize(pthread_attr_t *attr, size_t stacksize);
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg);
int __real_pthread_setname_np(pthread_t thread, const char *name);
int __real_pthread_attr_destroy(pthread_attr_t *attr);
int __real_usleep(useconds_t us);
pid_t __real_getpid(void);
}

namespace
{

constexpr int VECTORS = 128;
constexpr size_t HOST_STACK_MIN = 64 * 1024;
constexpr size_t HOST_STACK_SCALE = 16;

// A raise on a disabled or unattached vector stays pending. Several raises before delivery merge
// into one run, and count grows per run, not per raise.
struct Vector {
	xcpt_t isr{nullptr};
	void *arg{nullptr};
	bool enabled{false};
	bool pending{false};
	unsigned count{0};
};

struct Region {
	uint32_t base;
	uint32_t size;
	emu::Peripheral *model;
};

// The interrupt mask and everything it guards.
std::recursive_mutex &g_mask = *new std::recursive_mutex();
unsigned g_depth;                 // nesting of up_irq_save by the holder
// Per thread, so a handler running on one thread does not make the others appear to be in
// interrupt context.
thread_local bool t_in_irq;
uint64_t g_now;
emu::ClockEvent *g_events;        // by time, equal times in scheduling order
Vector g_vectors[VECTORS];
std::vector<Region> &g_regions = *new std::vector<Region>();

[[noreturn]] void fail(const char *what, uint32_t value)
{
	std::fprintf(stderr, "fake os: %s 0x%08x\n", what, value);
	std::abort();
}

// Runs pending, enabled handlers, lowest vector first (mask held, depth 0).
void deliver_pending()
{
	// Handlers do not nest: what a handler raises waits until the loop below gets to it.
	if (g_depth != 0 || t_in_irq) {
		return;
	}

	for (bool ran = true; ran;) {
		ran = false;

		for (int irq = 0; irq < VECTORS; irq++) {
			Vector &v = g_vectors[irq];

			if (v.pending && v.enabled && v.isr != nullptr) {
				// Cleared before the call, so a raise of the same vector from inside the handler
				// gives another run.
				v.pending = false;
				v.count++;
				t_in_irq = true;
				// With the depth above zero, a save and restore inside the handler ends at depth 1
				// and delivers nothing.
				g_depth++;
				v.isr(irq, nullptr, v.arg);
				g_depth--;
				t_in_irq = false;
				ran = true;
				// Starts again from vector 0, since the handler may have raised a lower one. If 40
				// and 50 are pending and 40 raises 10, then 10 runs before 50.
				break;
			}
		}
	}
}

emu::Peripheral *find(uint32_t addr, uint32_t *offset)
{
	for (const Region &r : g_regions) {
		// Subtracting after the first test avoids overflow: base 0xFFFFF000 plus size 0x1000 would
		// wrap to 0.
		if (addr >= r.base && addr - r.base < r.size) {
			*offset = addr - r.base;
			return r.model;
		}
	}

	fail("no peripheral covers address", addr);
}

// Tasks and threads.
struct TaskRecord {
	fake_os::Task task;
	tcb_s tcb{};
	// Points into the strings of task.argv, which must not change once these are taken.
	std::vector<char *> argv_ptrs;
	main_t entry{nullptr};
};

// Never destroyed: threads may still end while the program exits.
std::mutex &g_task_mutex = *new std::mutex();
std::condition_variable &g_task_cv = *new std::condition_variable();
// Records are held by pointer so their addresses stay put when the vector grows; host threads and
// g_pending_start keep raw pointers to them.
std::vector<std::unique_ptr<TaskRecord>> &g_tasks = *new std::vector<std::unique_ptr<TaskRecord>>();
std::vector<TaskRecord *> &g_pending_start = *new std::vector<TaskRecord *>();   // created while the scheduler was locked
int g_sched_lock_depth;
int g_next_pid = 100;
int g_fail_creates;
int g_fail_errno;
int g_clearenv_count;
// Stays -1 on threads that are not tasks; task_trampoline() sets it.
thread_local int t_pid = -1;

// -1 marks a value that was not set.
struct AttrRecord {
	int priority{-1};
	int policy{-1};
	int stack_size{-1};
};

struct ThreadRecord {
	pthread_t id;
	fake_os::Thread thread;
	void *(*start)(void *);
	void *arg;
};

std::map<const pthread_attr_t *, AttrRecord> &g_attrs = *new std::map<const pthread_attr_t *, AttrRecord>();
std::vector<std::unique_ptr<ThreadRecord>> &g_threads = *new std::vector<std::unique_ptr<ThreadRecord>>();
std::atomic<unsigned> g_usleep_count{0};
std::atomic<bool> g_instant_sleeps{false};

bool g_hold_threads;
fake_os::detail::InlineRunner g_inline_runner;   // set: spawned tasks run inline through it

// Runs a thread's start routine and records its end.
void *thread_trampoline(void *arg)
{
	ThreadRecord *rec = static_cast<ThreadRecord *>(arg);
	{
		// Taking the mutex also waits for __wrap_pthread_create(), which holds it until the record
		// has its id and is in the list.
		std::unique_lock<std::mutex> lk(g_task_mutex);
		g_task_cv.wait(lk, [] { return !g_hold_threads; });
	}
	// Runs without the mutex, so the routine can call back into these functions.
	void *result = rec->start(rec->arg);
	std::lock_guard<std::mutex> lg(g_task_mutex);
	rec->thread.ended = true;
	g_task_cv.notify_all();
	return result;
}

void *task_trampoline(void *arg)
{
	TaskRecord *rec = static_cast<TaskRecord *>(arg);
	// Set before the entry runs, so task_self(), getpid() and nxsched_self() work from its first
	// line.
	t_pid = rec->task.pid;
	const int status = rec->entry(static_cast<int>(rec->task.argv.size()), rec->argv_ptrs.data());
	std::lock_guard<std::mutex> lg(g_task_mutex);
	rec->task.done = true;
	rec->task.status = status;
	g_task_cv.notify_all();
	return nullptr;
}

// Starts the task's host thread (task mutex held).
int start_task(TaskRecord *rec)
{
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	// The host gets 16 times the requested size but at least 65536 bytes: 2000 gives 32000 and is
	// raised to 65536, 8000 gives 128000.
	__real_pthread_attr_setstacksize(&attr, std::max(HOST_STACK_MIN, static_cast<size_t>(rec->task.stack_size) * HOST_STACK_SCALE));
	// No one joins the host thread; task_join() waits for the done flag instead.
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	pthread_t thread;
	const int ret = __real_pthread_create(&thread, &attr, task_trampoline, rec);
	__real_pthread_attr_destroy(&attr);
	return ret;
}

TaskRecord *find_task(int pid)
{
	for (auto &t : g_tasks) {
		if (t->task.pid == pid) {
			return t.get();
		}
	}

	return nullptr;
}

} // namespace

namespace fake_os
{

void reset(uint64_t start_us)
{
	// Only state under g_mask is reset; tasks, threads and their records stay.
	std::lock_guard<std::recursive_mutex> lg(g_mask);

	for (emu::ClockEvent *ev = g_events; ev != nullptr; ev = ev->next) {
		// The event objects belong to their users and live on, so each has to show that it is no
		// longer queued.
		ev->scheduled = false;
	}

	g_events = nullptr;
	g_now = start_us;
	g_depth = 0;

	for (Vector &v : g_vectors) {
		v = Vector{};
	}

	g_regions.clear();
}

void run_until(uint64_t t_us)
{
	std::lock_guard<std::recursive_mutex> lg(g_mask);

	while (g_events != nullptr && g_events->at_us <= t_us) {
		emu::ClockEvent *ev = g_events;
		// Taken off the list before the callback, so that the callback can schedule the same event
		// again. An event that repeats every 100 from time 100 fires at 100 and 200 in
		// run_until(250).
		g_events = ev->next;
		ev->next = nullptr;
		ev->scheduled = false;

		// An event scheduled in the past still runs, but does not turn the clock back.
		if (ev->at_us > g_now) {
			g_now = ev->at_us;
		}

		// Interrupts raised by the callback wait until it has returned and are then delivered
		// before the next event.
		g_depth++;
		ev->fn(ev->arg);
		g_depth--;
		deliver_pending();
	}

	// Covers the rest of the way after the last event; a target already passed leaves the clock as
	// it is.
	if (t_us > g_now) {
		g_now = t_us;
	}

	deliver_pending();
}

void advance(uint64_t us)
{
	// Held across both steps so that no other thread moves the clock between reading it and
	// running; the mutex is recursive.
	std::lock_guard<std::recursive_mutex> lg(g_mask);
	run_until(g_now + us);
}

uint64_t now()
{
	std::lock_guard<std::recursive_mutex> lg(g_mask);
	return g_now;
}

unsigned mask_depth()
{
	return g_depth;
}

unsigned irq_count(int irq)
{
	std::lock_guard<std::recursive_mutex> l(g_mask);
	return (irq >= 0 && irq < VECTORS) ? g_vectors[irq].count : 0;
}

std::vector<Task> tasks()
{
	// Returns copies, so a caller has to ask again to see a later change.
	std::lock_guard<std::mutex> lg(g_task_mutex);
	std::vector<Task> out;

	for (auto &t : g_tasks) {
		out.push_back(t->task);
	}

	return out;
}

std::vector<Thread> threads()
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	std::vector<Thread> out;

	for (auto &t : g_threads) {
		out.push_back(t->thread);
	}

	return out;
}

bool wait_thread_ended(const std::string &name, size_t index)
{
	std::unique_lock<std::mutex> lk(g_task_mutex);
	ThreadRecord *found = nullptr;
	size_t seen = 0;

	for (auto &t : g_threads) {
		// index counts threads of the same name in creation order from 0; seen grows only on a
		// matching name.
		if (t->thread.name == name && seen++ == index) {
			found = t.get();
			break;
		}
	}

	// Does not wait for a thread to appear: it must have been created and named already.
	if (found == nullptr) {
		return false;
	}

	// Waits up to 10 seconds of host time, releasing the mutex so the thread can record its end. A
	// timeout gives false.
	return g_task_cv.wait_for(lk, std::chrono::seconds(10), [found] { return found->thread.ended; });
}

unsigned usleep_count()
{
	return g_usleep_count.load();
}

void instant_sleeps(bool on)
{
	g_instant_sleeps.store(on);
}

int clearenv_count()
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	return g_clearenv_count;
}

void hold_new_threads(bool on)
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	g_hold_threads = on;
	// Wakes the threads waiting in thread_trampoline(); they check the flag again, so a wake-up
	// while holding does no harm.
	g_task_cv.notify_all();
}

void fail_task_create(int count, int error)
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	// The next count creations fail, whether through task_create() or inline, and each uses one
	// up.
	g_fail_creates = count;
	g_fail_errno = error;
}

namespace detail
{
void set_inline_runner(InlineRunner runner)
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	g_inline_runner = runner;
}
} // namespace detail

void forget_ended_tasks()
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	// Tasks that still run are kept because their host threads use the record. Pointers from
	// nxsched_get_tcb() to erased tasks end here, and task_join() on them gives -ESRCH.
	g_tasks.erase(std::remove_if(g_tasks.begin(), g_tasks.end(), [](const std::unique_ptr<TaskRecord> &t) {
		return t->task.done;
	}), g_tasks.end());
	// Failures ordered but not yet used are dropped too.
	g_fail_creates = 0;
}

} // namespace fake_os

namespace emu
{

uint64_t now_us()
{
	return fake_os::now();
}

void clock_schedule(ClockEvent *ev, uint64_t at_us, void (*fn)(void *), void *arg)
{
	std::lock_guard<std::recursive_mutex> lg(g_mask);
	// An event has a single next link and can be in the list only once, so scheduling it again
	// moves it.
	clock_cancel(ev);
	ev->at_us = at_us;
	ev->fn = fn;
	ev->arg = arg;
	ev->scheduled = true;

	ClockEvent **p = &g_events;

	// Passing equal times keeps scheduling order: with 10, 20, 20 queued, a new event at 20 goes
	// last.
	while (*p != nullptr && (*p)->at_us <= at_us) {
		p = &(*p)->next;
	}

	ev->next = *p;
	*p = ev;
}

void clock_cancel(ClockEvent *ev)
{
	std::lock_guard<std::recursive_mutex> lg(g_mask);

	// Walks the links rather than the events, so the head needs no special case. An event that is
	// not queued passes through unharmed.
	for (ClockEvent **p = &g_events; *p != nullptr; p = &(*p)->next) {
		if (*p == ev) {
			*p = ev->next;
			break;
		}
	}

	ev->next = nullptr;
	ev->scheduled = false;
}

void raise_irq(int irq)
{
	if (irq < 0 || irq >= VECTORS) {
		fail("raise of bad vector", static_cast<uint32_t>(irq));
	}

	std::lock_guard<std::recursive_mutex> lg(g_mask);
	g_vectors[irq].pending = true;
	// With the mask free, the handler runs on this thread before raise_irq() returns; if this
	// thread has it saved, the last restore runs it.
	deliver_pending();
}

void register_peripheral(uint32_t base, uint32_t size, Peripheral *model)
{
	std::lock_guard<std::recursive_mutex> lg(g_mask);

	// Registering the same base again replaces the model, so the earlier one no longer receives
	// accesses.
	for (Region &r : g_regions) {
		if (r.base == base) {
			r = Region{base, size, model};
			return;
		}
	}

	g_regions.push_back(Region{base, size, model});
}

// Runs a task's entry on the calling thread with `argv` as given, through
// the runner (which keeps the caller's descriptors).
int spawn_inline(fake_os::detail::InlineRunner runner, const char *name, int priority, int stack_size,
		 task_main_t entry, char *const argv[])
{
	TaskRecord *rec;
	{
		// Released before the entry runs, because the entry may spawn tasks itself and this mutex
		// is not recursive.
		std::lock_guard<std::mutex> lg(g_task_mutex);

		if (g_fail_creates > 0) {
			g_fail_creates--;
			return -g_fail_errno;
		}

		auto r = std::make_unique<TaskRecord>();
		r->task = fake_os::Task{g_next_pid++, name, priority, -1, stack_size, {}, false, false, 0};

		// Unlike task_create(), the name is not put in front: the task sees exactly the arguments
		// given.
		for (int i = 0; argv[i] != nullptr; i++) {
			r->task.argv.push_back(argv[i]);
		}

		rec = r.get();
		g_tasks.push_back(std::move(r));
	}

	// The task works on a copy, so changes it makes to its arguments do not show in the record.
	std::vector<std::string> copy = rec->task.argv;
	std::vector<char *> args;

	for (std::string &a : copy) {
		args.push_back(&a[0]);
	}

	args.push_back(nullptr);
	// t_pid is not changed here, so task_self() inside the entry gives the caller's value.
	const int status = runner(entry, static_cast<int>(copy.size()), args.data());
	std::lock_guard<std::mutex> lg(g_task_mutex);
	rec->task.done = true;
	rec->task.status = status;
	return rec->task.pid;
}

int task_spawn(const char *name, int priority, int stack_size, task_main_t entry, char *const argv[])
{
	fake_os::detail::InlineRunner runner;
	{
		// Copied under the mutex and used outside it, since spawn_inline() takes the same mutex.
		std::lock_guard<std::mutex> lg(g_task_mutex);
		runner = g_inline_runner;
	}

	if (runner != nullptr) {
		return spawn_inline(runner, name, priority, stack_size, entry, argv);
	}

	const int pid = task_create(name, priority, stack_size, entry, argv);
	// Turns the -1 and errno of task_create() into a negative error number.
	return (pid < 0) ? -errno : pid;
}

int task_join(int pid)
{
	std::unique_lock<std::mutex> lk(g_task_mutex);
	TaskRecord *rec = find_task(pid);

	if (rec == nullptr) {
		return -ESRCH;
	}

	// There is no time limit. The record stays, so a task can be joined more than once.
	g_task_cv.wait(lk, [rec] { return rec->task.done; });
	return rec->task.status;
}

int task_self()
{
	return t_pid;
}

namespace mask
{
// Every mask call comes here (see emulation/mask_fake.h).

irqstate_t save_out_of_line()
{
	g_mask.lock();
	// Returns the depth before this save: nested saves give 0, 1, 2. The mutex stays locked until
	// the matching restore on the same thread.
	return g_depth++;
}

void restore_out_of_line(irqstate_t flags)
{
	// Restores must come in reverse order: at depth 3 only flags of 2 fits, anything else ends the
	// program.
	if (g_depth == 0 || flags != g_depth - 1) {
		fail("unbalanced interrupt mask restore", flags);
	}

	g_depth = flags;
	// Comes after the depth is lowered, or nothing would run, and before the unlock, so handlers
	// run with the mask held.
	deliver_pending();
	g_mask.unlock();
}

} // namespace mask

} // namespace emu

extern "C" {

uint32_t getreg32(uint32_t addr)
{
	std::lock_guard<std::recursive_mutex> lg(g_mask);
	uint32_t offset;
	emu::Peripheral *p = find(addr, &offset);
	return p->read(offset);
}

void putreg32(uint32_t value, uint32_t addr)
{
	std::lock_guard<std::recursive_mutex> lg(g_mask);
	uint32_t offset;
	emu::Peripheral *p = find(addr, &offset);
	p->write(offset, value);
	deliver_pending();
}

void modifyreg32(uint32_t addr, uint32_t clearbits, uint32_t setbits)
{
	std::lock_guard<std::recursive_mutex> lg(g_mask);
	// The lock spans the read and the write, so no other thread gets in between. A bit in both
	// masks ends up set: 15 with clear 6 and set 2 gives 9 | 2 = 11.
	putreg32((getreg32(addr) & ~clearbits) | setbits, addr);
}

uint16_t getreg16(uint32_t addr)
{
	// The model sees a 32-bit read at this address, and the upper half of its answer is dropped.
	return static_cast<uint16_t>(getreg32(addr));
}

void putreg16(uint16_t value, uint32_t addr)
{
	// Goes out as a 32-bit write; the model cannot tell the narrower width.
	putreg32(value, addr);
}

uint8_t getreg8(uint32_t addr)
{
	return static_cast<uint8_t>(getreg32(addr));
}

void putreg8(uint8_t value, uint32_t addr)
{
	putreg32(value, addr);
}

int irq_attach(int irq, xcpt_t isr, void *arg)
{
	if (irq < 0 || irq >= VECTORS) {
		return -EINVAL;
	}

	std::lock_guard<std::recursive_mutex> lg(g_mask);
	g_vectors[irq].isr = isr;
	g_vectors[irq].arg = arg;
	return 0;
}

void up_enable_irq(int irq)
{
	if (irq >= 0 && irq < VECTORS) {
		std::lock_guard<std::recursive_mutex> lg(g_mask);
		g_vectors[irq].enabled = true;
		// A raise that came while the vector was disabled is delivered here.
		deliver_pending();
	}
}

void up_disable_irq(int irq)
{
	if (irq >= 0 && irq < VECTORS) {
		std::lock_guard<std::recursive_mutex> lg(g_mask);
		// Leaves a pending raise in place for the next enable.
		g_vectors[irq].enabled = false;
	}
}

bool up_interrupt_context(void)
{
	return t_in_irq;
}

int task_create(const char *name, int priority, int stack_size, main_t entry, char *const argv[])
{
	std::lock_guard<std::mutex> lg(g_task_mutex);

	if (g_fail_creates > 0) {
		g_fail_creates--;
		errno = g_fail_errno;
		return -1;
	}

	auto rec = std::make_unique<TaskRecord>();
	rec->task.pid = g_next_pid++;
	rec->task.name = name;
	rec->task.priority = priority;
	rec->task.policy = -1;
	rec->task.stack_size = stack_size;
	// The name becomes argv[0], so two arguments give the entry an argc of 3.
	rec->task.argv.push_back(name);

	for (int i = 0; argv != nullptr && argv[i] != nullptr; i++) {
		rec->task.argv.push_back(argv[i]);
	}

	rec->tcb.pid = rec->task.pid;
	rec->tcb.group_pid = rec->task.pid;
	rec->tcb.sched_priority = static_cast<uint8_t>(priority);
	rec->tcb.base_priority = static_cast<uint8_t>(priority);
	rec->tcb.task_state = TSTATE_TASK_RUNNING;
	rec->tcb.adj_stack_size = static_cast<size_t>(stack_size);
	snprintf(rec->tcb.name, sizeof(rec->tcb.name), "%s", name);
	rec->task.deleted = false;
	rec->task.done = false;
	rec->task.status = 0;
	rec->entry = entry;

	// Only after the last push_back: growing the vector moves the strings, and short ones hold
	// their text inside themselves.
	for (std::string &s : rec->task.argv) {
		rec->argv_ptrs.push_back(&s[0]);
	}

	rec->argv_ptrs.push_back(nullptr);

	TaskRecord *r = rec.get();
	g_tasks.push_back(std::move(rec));

	// The caller gets its pid now, but the entry does not run before the last sched_unlock().
	if (g_sched_lock_depth > 0) {
		g_pending_start.push_back(r);

	} else if (start_task(r) != 0) {
		// The mutex has been held since the push, so the last record is still this one.
		g_tasks.pop_back();
		errno = EAGAIN;
		return -1;
	}

	return r->task.pid;
}

int task_delete(pid_t pid)
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	TaskRecord *rec = find_task(pid);

	if (rec == nullptr || rec->task.done) {
		errno = ESRCH;
		return -1;
	}

	// Only marks the record. The host thread runs on, and task_join() still waits for its entry to
	// return.
	rec->task.deleted = true;
	return 0;
}

struct tcb_s *nxsched_get_tcb(pid_t pid)
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	TaskRecord *rec = find_task(pid);
	return (rec != nullptr) ? &rec->tcb : nullptr;
}

struct tcb_s *nxsched_self(void)
{
	return (t_pid < 0) ? nullptr : nxsched_get_tcb(t_pid);
}

void sched_lock(void)
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	// One count for all threads. It only delays the start of new tasks; those already running go
	// on.
	g_sched_lock_depth++;
}

void sched_unlock(void)
{
	std::lock_guard<std::mutex> lg(g_task_mutex);

	// An unlock without a lock is ignored. The last one starts the waiting tasks in the order they
	// were created.
	if (g_sched_lock_depth > 0 && --g_sched_lock_depth == 0) {
		for (TaskRecord *r : g_pending_start) {
			start_task(r);
		}

		g_pending_start.clear();
	}
}

int sem_setprotocol(sem_t *sem, int protocol)
{
	(void)sem;
	return (protocol == SEM_PRIO_NONE || protocol == SEM_PRIO_INHERIT || protocol == SEM_PRIO_PROTECT) ? 0 : EINVAL;
}

// Link-time wrapped host calls.

int __wrap_clearenv(void)
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	// Only counted: the environment of the test process stays as it is.
	g_clearenv_count++;
	return 0;
}

int __wrap_sched_setscheduler(pid_t pid, int policy, const struct sched_param *param)
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	TaskRecord *rec = find_task(pid);

	if (rec == nullptr) {
		errno = ESRCH;
		return -1;
	}

	// Recorded for tests() to read, with no change to the host's scheduling. A pid without a task
	// record is refused.
	rec->task.policy = policy;
	rec->task.priority = param->sched_priority;
	return 0;
}

int __wrap_pthread_attr_setstacksize(pthread_attr_t *attr, size_t stacksize)
{
	{
		std::lock_guard<std::mutex> lg(g_task_mutex);
		// Records the size as requested, before the host scaling below, under the address of the
		// attribute object.
		g_attrs[attr].stack_size = static_cast<int>(stacksize);
	}
	return __real_pthread_attr_setstacksize(attr, std::max(HOST_STACK_MIN, stacksize * HOST_STACK_SCALE));
}

int __wrap_pthread_attr_setschedpolicy(pthread_attr_t *attr, int policy)
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	// Kept in the record only; the host attribute is not touched.
	g_attrs[attr].policy = policy;
	return 0;
}

int __wrap_pthread_attr_setschedparam(pthread_attr_t *attr, const struct sched_param *param)
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	g_attrs[attr].priority = param->sched_priority;
	return 0;
}

int __wrap_pthread_attr_destroy(pthread_attr_t *attr)
{
	{
		std::lock_guard<std::mutex> lg(g_task_mutex);
		// A later attribute object may sit at the same address and must not take over these
		// values.
		g_attrs.erase(attr);
	}
	return __real_pthread_attr_destroy(attr);
}

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
	std::lock_guard<std::mutex> lg(g_task_mutex);
	AttrRecord a;
	// Finds nothing for a null attr or one without recorded settings, and the values then stay -1.
	auto it = g_attrs.find(attr);

	if (it != g_attrs.end()) {
		a = it->second;
	}

	auto rec = std::make_unique<ThreadRecord>();
	rec->thread = fake_os::Thread{"", a.priority, a.policy, a.stack_size, false};
	rec->start = start;
	rec->arg = arg;
	// The new thread gets the record before it is in the list, but waits for the mutex held here.
	// If creation fails, no thread has seen the record and it is freed.
	const int ret = __real_pthread_create(&rec->id, attr, thread_trampoline, rec.get());

	if (ret == 0) {
		*thread = rec->id;
		g_threads.push_back(std::move(rec));
	}

	return ret;
}

int __wrap_pthread_setname_np(pthread_t thread, const char *name)
{
	{
		std::lock_guard<std::mutex> lg(g_task_mutex);

		// Newest first and without ended threads, because the host may give the id of an ended
		// thread to a new one. The record keeps the full name.
		for (auto it = g_threads.rbegin(); it != g_threads.rend(); ++it) {
			if (pthread_equal((*it)->id, thread) && !(*it)->thread.ended) {
				(*it)->thread.name = name;
				break;
			}
		}
	}
	// The host keeps 15 characters.
	char shortened[16];
	snprintf(shortened, sizeof(shortened), "%s", name);
	return __real_pthread_setname_np(thread, shortened);
}

int __wrap_usleep(useconds_t us)
{
	// Counted in both modes, so tests can also see sleeps that are skipped.
	g_usleep_count++;
	return g_instant_sleeps.load() ? 0 : __real_usleep(us);
}

pid_t __wrap_getpid(void)
{
	// Task threads see their fake pid, the one that find_task() knows.
	return (t_pid >= 0) ? t_pid : __real_getpid();
}

} // extern "C"

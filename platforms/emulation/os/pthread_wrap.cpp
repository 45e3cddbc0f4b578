// Thread creation and scheduler calls of firmware code: threads made by an
// emulated task become emulated threads of its group; priorities and
// policies are recorded and always accepted.
#include <emulation/os/kernel.h>
#include <emulation/os/tcb.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nuttx/sched.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace emu
{
namespace tasks
{
// Serves thread, scheduler and getpid calls for two kinds of caller: threads with a Tcb are
// handled through the tasks functions, others mostly reach the host through the __real_ functions.
// The attribute setters keep what firmware asked for in g_attrs, keyed by the attribute's address,
// and pthread_create reads it back to choose stack, priority and policy. The tasks functions
// report failure as a negative errno value: pthread_create returns it as a positive error number,
// the sched calls store it in errno and return -1.
int join_thread(pthread_t thread, void **ret, bool *known);
bool is_emulated_thread(pthread_t thread);
Tcb *find_by_thread(pthread_t thread);
int set_priority(pid_t pid, int policy, int priority);
int get_priority(pid_t pid, int *policy, int *priority);
} // namespace tasks

namespace
{
// In bytes, used when the attribute is null or no stack size was set on it.
constexpr size_t kDefaultThreadStack = 2048;

// What firmware set on a thread attribute object, beyond what the host accepts.
struct AttrRecord {
	// The has_ flags tell a value that was set, even 0, from one that never was; an unset value
	// falls back to the host attribute in the getters and to the creator or a default in
	// pthread_create.
	bool has_stack{false};
	size_t stack{0};
	bool has_priority{false};
	int priority{0};
	bool has_policy{false};
	int policy{SCHED_FIFO};
};

// Both objects are never deleted, so no destructor runs at process exit while other threads may
// still use them.
HostMutex &g_attr_lock = *new HostMutex(false);
std::map<const void *, AttrRecord> &g_attrs = *new std::map<const void *, AttrRecord>();

// Returns a copy, so the caller can use it after the lock is released. Looking up with find keeps
// a read from adding an empty record.
AttrRecord record_of(const pthread_attr_t *a)
{
	HostLock l(g_attr_lock);
	auto it = g_attrs.find(a);
	return it == g_attrs.end() ? AttrRecord{} : it->second;
}

// The first set on an attribute creates its record through operator[]. f runs with the lock held,
// so keep it to plain field writes.
template<typename F>
void update(const pthread_attr_t *a, F f)
{
	HostLock l(g_attr_lock);
	f(g_attrs[a]);
}
} // namespace
} // namespace emu

using namespace emu;

extern "C" {

int __real_pthread_attr_getschedparam(const pthread_attr_t *a, struct sched_param *p);
int __real_pthread_attr_getschedpolicy(const pthread_attr_t *a, int *p);
int __real_pthread_getschedparam(pthread_t t, int *policy, struct sched_param *p);
int __real_sched_getparam(pid_t pid, struct sched_param *p);
int __real_sched_getscheduler(pid_t pid);

int __wrap_pthread_attr_init(pthread_attr_t *a)
{
	{
		HostLock l(g_attr_lock);
		// Attribute objects often live on the stack, so a new one can have the address of an old
		// one that was never destroyed; without the erase it would inherit that one's settings.
		g_attrs.erase(a);
	}
	return __real_pthread_attr_init(a);
}

int __wrap_pthread_attr_destroy(pthread_attr_t *a)
{
	{
		HostLock l(g_attr_lock);
		g_attrs.erase(a);
	}
	return __real_pthread_attr_destroy(a);
}

int __wrap_pthread_attr_setstacksize(pthread_attr_t *a, size_t size)
{
	// Firmware reads back this exact size, not the enlarged one given to the host.
	update(a, [size](AttrRecord & r) { r.has_stack = true; r.stack = size; });
	// A host thread made from this attribute still needs a stack the C library accepts.
	size_t host = size * 16u;
	// A size of 2048 gives 32768, below the floor, so the host gets 262144; a size of 32768 gives
	// 524288, which is passed as it is.
	return __real_pthread_attr_setstacksize(a, host < 256u * 1024u ? 256u * 1024u : host);
}

int __wrap_pthread_attr_getstacksize(const pthread_attr_t *a, size_t *size)
{
	AttrRecord r = record_of(a);

	if (r.has_stack) {
		*size = r.stack;
		return 0;
	}

	return __real_pthread_attr_getstacksize(a, size);
}

int __wrap_pthread_attr_setschedparam(pthread_attr_t *a, const struct sched_param *p)
{
	int prio = p->sched_priority;
	// The host attribute is left untouched, so a priority outside the host's range is still
	// accepted.
	update(a, [prio](AttrRecord & r) { r.has_priority = true; r.priority = prio; });
	return 0;
}

int __wrap_pthread_attr_getschedparam(const pthread_attr_t *a, struct sched_param *p)
{
	AttrRecord r = record_of(a);

	if (r.has_priority) {
		memset(p, 0, sizeof(*p));
		p->sched_priority = r.priority;
		return 0;
	}

	return __real_pthread_attr_getschedparam(a, p);
}

int __wrap_pthread_attr_setschedpolicy(pthread_attr_t *a, int policy)
{
	update(a, [policy](AttrRecord & r) { r.has_policy = true; r.policy = policy; });
	return 0;
}

int __wrap_pthread_attr_getschedpolicy(const pthread_attr_t *a, int *policy)
{
	AttrRecord r = record_of(a);

	if (r.has_policy) {
		*policy = r.policy;
		return 0;
	}

	return __real_pthread_attr_getschedpolicy(a, policy);
}

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
	Tcb *creator = kernel::self();

	// A thread without a Tcb creates plain host threads. They get the enlarged host stack size,
	// but a recorded priority or policy has no effect on them.
	if (!creator) {
		return __real_pthread_create(thread, attr, fn, arg);
	}

	AttrRecord r = attr ? record_of(attr) : AttrRecord{};
	size_t stack = r.has_stack ? r.stack : kDefaultThreadStack;
	// Without an explicit setting the new thread takes priority and policy from its creator, each
	// on its own: an attribute with only a priority still takes the creator's policy.
	int priority = r.has_priority ? r.priority : creator->pub.sched_priority;
	int policy = r.has_policy ? r.policy : creator->pub.policy;
	int pid = tasks::start(creator->pub.name, priority, policy, stack, true, nullptr, nullptr, fn, arg, thread);
	// start gives a pid or a negative errno value, while pthread_create must return 0 or a
	// positive error number: -EAGAIN becomes EAGAIN.
	return pid < 0 ? -pid : 0;
}

int __wrap_pthread_join(pthread_t thread, void **ret)
{
	bool known = false;
	// When known comes back true, r is the final answer even if it is an error; the host join is
	// only for threads the emulation does not know.
	int r = tasks::join_thread(thread, ret, &known);
	return known ? r : __real_pthread_join(thread, ret);
}

int __wrap_pthread_detach(pthread_t thread)
{
	// Emulated threads are always collected by the emulation.
	return tasks::is_emulated_thread(thread) ? 0 : __real_pthread_detach(thread);
}

void __wrap_pthread_exit(void *ret)
{
	if (kernel::self()) {
		// The status is 0 because a thread's result travels in ret, for a later join.
		task_exit_current(0, ret);
	}

	__real_pthread_exit(ret);
}

int __wrap_pthread_setname_np(pthread_t thread, const char *name)
{
	Tcb *t = tasks::find_by_thread(thread);

	if (t) {
		strncpy(t->pub.name, name, CONFIG_TASK_NAME_SIZE);
		// strncpy adds no terminator when the name fills the limit, so the byte at index
		// CONFIG_TASK_NAME_SIZE is written here; pub.name must hold one byte more than that
		// constant.
		t->pub.name[CONFIG_TASK_NAME_SIZE] = '\0';
	}

	// Linux refuses thread names longer than 15 characters plus the terminator, so the host gets a
	// shortened copy while the Tcb keeps the longer name.
	char shortname[16];
	strncpy(shortname, name, sizeof(shortname) - 1);
	shortname[sizeof(shortname) - 1] = '\0';
	__real_pthread_setname_np(thread, shortname);
	return 0;
}

int __wrap_pthread_setschedparam(pthread_t thread, int policy, const struct sched_param *p)
{
	Tcb *t = tasks::find_by_thread(thread);

	if (t) {
		tasks::set_priority(t->pub.pid, policy, p->sched_priority);
	}

	return 0;
}

int __wrap_pthread_getschedparam(pthread_t thread, int *policy, struct sched_param *p)
{
	Tcb *t = tasks::find_by_thread(thread);

	if (!t) {
		return __real_pthread_getschedparam(thread, policy, p);
	}

	int prio = 0;
	tasks::get_priority(t->pub.pid, policy, &prio);
	memset(p, 0, sizeof(*p));
	p->sched_priority = prio;
	return 0;
}

int __wrap_sched_setscheduler(pid_t pid, int policy, const struct sched_param *p)
{
	// Pid 0 means the caller itself. A caller without a Tcb has no record to change, so the
	// request is accepted and dropped.
	if (pid == 0 && !kernel::self()) {
		return 0;
	}

	int r = tasks::set_priority(pid, policy, p->sched_priority);

	if (r < 0) {
		errno = -r;
		return -1;
	}

	return 0;
}

int __wrap_sched_getscheduler(pid_t pid)
{
	if (pid == 0 && !kernel::self()) {
		return __real_sched_getscheduler(pid);
	}

	int policy = 0;
	int r = tasks::get_priority(pid, &policy, nullptr);

	if (r < 0) {
		errno = -r;
		return -1;
	}

	return policy;
}

int __wrap_sched_setparam(pid_t pid, const struct sched_param *p)
{
	if (pid == 0 && !kernel::self()) {
		return 0;
	}

	// This call carries no policy, so -1 is passed in its place.
	int r = tasks::set_priority(pid, -1, p->sched_priority);

	if (r < 0) {
		errno = -r;
		return -1;
	}

	return 0;
}

int __wrap_sched_getparam(pid_t pid, struct sched_param *p)
{
	if (pid == 0 && !kernel::self()) {
		return __real_sched_getparam(pid, p);
	}

	int prio = 0;
	int r = tasks::get_priority(pid, nullptr, &prio);

	if (r < 0) {
		errno = -r;
		return -1;
	}

	// Clears the other fields of the structure, which would otherwise hold whatever the caller had
	// there.
	memset(p, 0, sizeof(*p));
	p->sched_priority = prio;
	return 0;
}

int __wrap_sched_get_priority_max(int policy)
{
	(void)policy;
	return SCHED_PRIORITY_MAX;
}

int __wrap_sched_get_priority_min(int policy)
{
	(void)policy;
	return SCHED_PRIORITY_MIN;
}

pid_t __wrap_getpid(void)
{
	Tcb *t = kernel::self();
	// All threads of a group get the same pid here, as threads of one process would.
	return t ? t->pub.group_pid : (pid_t)__real_getpid();
}

} // extern "C"

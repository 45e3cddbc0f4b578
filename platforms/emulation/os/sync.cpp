// Emulated semaphores, mutex and condition waits, and sleeps. Waits follow
// the emulated clock and are blocking points where a deleted task ends.
#include <emulation/os/kernel.h>
#include <emulation/os/sync.h>
#include <emulation/os/tcb.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <nuttx/semaphore.h>
#include <pthread.h>
#include <semaphore.h>

namespace emu
{
namespace
{
// Overlays the caller's sem_t, so nothing is allocated. count holds the free units and does not go
// below zero here: waiters are known to the kernel by the semaphore's address.
struct EmuSem {
	int32_t count;
	int32_t protocol;
};
static_assert(sizeof(EmuSem) <= sizeof(sem_t), "semaphore record too large");

// Overlays pthread_cond_t. magic tells whether the init wrapper filled in clock.
struct EmuCond {
	uint32_t magic;
	int32_t clock;
};
static_assert(sizeof(EmuCond) <= sizeof(pthread_cond_t), "condition record too large");
constexpr uint32_t kCondMagic = 0x636f6e64u;
constexpr uintptr_t kSleepKey = 3; // odd: nobody wakes it by key

EmuSem *S(sem_t *s) { return reinterpret_cast<EmuSem *>(s); }
EmuCond *C(pthread_cond_t *c) { return reinterpret_cast<EmuCond *>(c); }

// Threads in the slow path of mutex_lock, over all mutexes together. While it is zero, an unlock
// needs no kernel lock.
std::atomic<int> g_mutex_waiters{0};

// Null is invalid. Seconds are not looked at, so callers that need a non-negative time test tv_sec
// themselves.
bool valid(const timespec *ts)
{
	return ts && ts->tv_nsec >= 0 && ts->tv_nsec < 1000000000L;
}

// Kernel lock held: unlocks a mutex and hands it to one waiter.
int mutex_unlock_locked(pthread_mutex_t *m)
{
	int r = __real_pthread_mutex_unlock(m);

	// The mutex must be free before the wake, or the woken thread's trylock would fail and it
	// would block again.
	if (r == 0 && g_mutex_waiters.load() > 0) {
		kernel::wake_locked((uintptr_t)m, 1);
	}

	return r;
}
} // namespace

namespace sync
{
int sem_wait(sem_t *sem, kernel::Deadline d)
{
	HostLock l(kernel::lock());
	EmuSem *s = S(sem);

	if (s->count > 0) {
		s->count--;
		return 0;
	}

	// A thread woken by a post returns 0 without touching count, because the unit was handed to it
	// directly.
	return kernel::block_locked((uintptr_t)sem, d, TSTATE_WAIT_SEM);
}

int sem_post_locked(sem_t *sem)
{
	EmuSem *s = S(sem);

	// With count 0 and one waiter, the waiter gets the unit and count stays 0, so a third thread
	// cannot grab it first. With no waiter, count becomes 1.
	if (s->count <= 0 && kernel::wake_locked((uintptr_t)sem, 1, 0) > 0) {
		return 0;
	}

	if (s->count == SEM_VALUE_MAX) {
		return EOVERFLOW;
	}

	s->count++;
	return 0;
}

int sem_post(sem_t *sem)
{
	HostLock l(kernel::lock());
	return sem_post_locked(sem);
}

// Also clears the protocol. The range of value is checked in __wrap_sem_init, not here.
void sem_init(sem_t *sem, unsigned value)
{
	memset(sem, 0, sizeof(*sem));
	S(sem)->count = (int32_t)value;
}

int mutex_lock(pthread_mutex_t *m, kernel::Deadline d)
{
	// An uncontended lock is settled here without the kernel lock. Any result but EBUSY, error or
	// success, is final.
	int r = pthread_mutex_trylock(m);

	if (r != EBUSY) {
		return r;
	}

	HostLock l(kernel::lock());
	// Counted before the retry: if that trylock still finds the mutex busy, the later unlock sees
	// the count and wakes this thread.
	g_mutex_waiters++;

	for (;;) {
		r = pthread_mutex_trylock(m);

		if (r != EBUSY) {
			break;
		}

		// A wake does not pass ownership. Another thread may take the mutex first, and then this
		// one blocks again under the same deadline. A timeout or deletion leaves the loop without
		// the mutex.
		r = kernel::block_locked((uintptr_t)m, d, TSTATE_WAIT_SEM);

		if (r != 0) {
			break;
		}
	}

	g_mutex_waiters--;
	return r;
}

int sleep_ns(uint64_t ns)
{
	if (!kernel::self()) {
		timespec ts{(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};

		// The host writes the remaining time back into ts, so an interrupted sleep goes on instead
		// of starting over.
		while (__real_nanosleep(&ts, &ts) != 0 && errno == EINTR) {
		}

		return 0;
	}

	int r;
	{
		HostLock l(kernel::lock());
		r = kernel::block_locked(kSleepKey, kernel::after_ns(ns), TSTATE_WAIT_SIG);
	}
	// Called after the kernel lock is released, because it may end the task and not return.
	kernel::check_cancel();
	// Reaching the deadline is the normal end of a sleep, so ETIMEDOUT becomes 0.
	return r == ETIMEDOUT ? 0 : r;
}

int sleep_until(kernel::Deadline d)
{
	int r;
	{
		HostLock l(kernel::lock());
		r = kernel::block_locked(kSleepKey, d, TSTATE_WAIT_SIG);
	}
	kernel::check_cancel();
	return r == ETIMEDOUT ? 0 : r;
}
} // namespace sync
} // namespace emu

using namespace emu;

// Ends the calling task when a wait reported its deletion, else sets errno.
static int finish_wait(int r)
{
	if (r == ECANCELED) {
		kernel::check_cancel();
	}

	if (r != 0) {
		errno = r;
		return -1;
	}

	return 0;
}

extern "C" {

int __wrap_sem_init(sem_t *sem, int pshared, unsigned value)
{
	(void)pshared;

	if (value > (unsigned)SEM_VALUE_MAX) {
		errno = EINVAL;
		return -1;
	}

	sync::sem_init(sem, value);
	return 0;
}

int __wrap_sem_destroy(sem_t *sem)
{
	(void)sem;
	return 0;
}

int __wrap_sem_wait(sem_t *sem)
{
	return finish_wait(sync::sem_wait(sem, kernel::never()));
}

int __wrap_sem_trywait(sem_t *sem)
{
	HostLock l(kernel::lock());
	EmuSem *s = S(sem);

	if (s->count > 0) {
		s->count--;
		return 0;
	}

	errno = EAGAIN;
	return -1;
}

int __wrap_sem_timedwait(sem_t *sem, const struct timespec *abstime)
{
	// Checked before the count, so a bad time fails even when a unit is free.
	if (!valid(abstime)) {
		errno = EINVAL;
		return -1;
	}

	return finish_wait(sync::sem_wait(sem, kernel::at_time(CLOCK_REALTIME, *abstime)));
}

int __wrap_sem_clockwait(sem_t *sem, clockid_t clock, const struct timespec *abstime)
{
	if (!valid(abstime)) {
		errno = EINVAL;
		return -1;
	}

	return finish_wait(sync::sem_wait(sem, kernel::at_time(clock, *abstime)));
}

int __wrap_sem_post(sem_t *sem)
{
	int r = sync::sem_post(sem);

	if (r != 0) {
		errno = r;
		return -1;
	}

	return 0;
}

// With no free unit and three waiters the value is -3; with no waiters it is 0.
int __wrap_sem_getvalue(sem_t *sem, int *value)
{
	HostLock l(kernel::lock());
	EmuSem *s = S(sem);
	// As on the OS: a negative value counts the waiters of a taken semaphore.
	*value = s->count > 0 ? s->count : -kernel::count_waiters_locked((uintptr_t)sem);
	return 0;
}

int sem_setprotocol(sem_t *sem, int protocol)
{
	HostLock l(kernel::lock());
	S(sem)->protocol = protocol;
	return 0;
}

int sem_getprotocol(sem_t *sem, int *protocol)
{
	HostLock l(kernel::lock());
	*protocol = S(sem)->protocol;
	return 0;
}

int __wrap_pthread_mutex_lock(pthread_mutex_t *m)
{
	int r = sync::mutex_lock(m, kernel::never());

	if (r == ECANCELED) {
		kernel::check_cancel();
	}

	return r;
}

int __wrap_pthread_mutex_timedlock(pthread_mutex_t *m, const struct timespec *abstime)
{
	if (!valid(abstime)) {
		return EINVAL;
	}

	int r = sync::mutex_lock(m, kernel::at_time(CLOCK_REALTIME, *abstime));

	if (r == ECANCELED) {
		kernel::check_cancel();
	}

	return r;
}

int __wrap_pthread_mutex_unlock(pthread_mutex_t *m)
{
	int r = __real_pthread_mutex_unlock(m);

	// After the unlock m serves just as a wake key; the mutex itself is not read again.
	if (r == 0 && g_mutex_waiters.load() > 0) {
		HostLock l(kernel::lock());
		kernel::wake_locked((uintptr_t)m, 1);
	}

	return r;
}

int __wrap_pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *attr)
{
	memset(c, 0, sizeof(*c));
	clockid_t clock = CLOCK_REALTIME;

	if (attr) {
		pthread_condattr_getclock(attr, &clock);
	}

	C(c)->magic = kCondMagic;
	C(c)->clock = (int32_t)clock;
	return 0;
}

int __wrap_pthread_cond_destroy(pthread_cond_t *c)
{
	(void)c;
	return 0;
}

// Shared by both condition waits. Returns the result of the wait itself, not that of taking the
// mutex again.
static int cond_wait(pthread_cond_t *c, pthread_mutex_t *m, kernel::Deadline d)
{
	int r;
	{
		// The kernel lock covers both the unlock and the start of the wait. A signal needs the
		// same lock, so it cannot fall between them and be lost.
		HostLock l(kernel::lock());
		mutex_unlock_locked(m);
		r = kernel::block_locked((uintptr_t)c, d, TSTATE_WAIT_SEM);
	}

	if (r == ECANCELED) {
		kernel::check_cancel();
	}

	// The mutex is taken again without a deadline, even after a timeout, since the caller expects
	// to hold it on return.
	int lr = sync::mutex_lock(m, kernel::never());

	if (lr == ECANCELED) {
		kernel::check_cancel();
	}

	return r;
}

int __wrap_pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m)
{
	// The result is dropped, so a return does not prove that a signal came; callers test their
	// condition in a loop.
	cond_wait(c, m, kernel::never());
	return 0;
}

int __wrap_pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *abstime)
{
	if (!valid(abstime)) {
		return EINVAL;
	}

	// A condition that did not pass through the init wrapper, such as a statically initialised
	// one, lacks the magic and is timed on CLOCK_REALTIME.
	clockid_t clock = C(c)->magic == kCondMagic ? (clockid_t)C(c)->clock : CLOCK_REALTIME;
	int r = cond_wait(c, m, kernel::at_time(clock, *abstime));
	return r == ETIMEDOUT ? ETIMEDOUT : 0;
}

int __wrap_pthread_cond_signal(pthread_cond_t *c)
{
	HostLock l(kernel::lock());
	kernel::wake_locked((uintptr_t)c, 1);
	return 0;
}

int __wrap_pthread_cond_broadcast(pthread_cond_t *c)
{
	HostLock l(kernel::lock());
	kernel::wake_locked((uintptr_t)c, INT_MAX);
	return 0;
}

int __wrap_usleep(useconds_t us)
{
	if (us == 0) {
		return 0;
	}

	// Widened before multiplying: 5000000 us is 5000000000 ns, which does not fit in 32 bits.
	return sync::sleep_ns((uint64_t)us * 1000u);
}

unsigned __wrap_sleep(unsigned s)
{
	if (s > 0) {
		sync::sleep_ns((uint64_t)s * 1000000000ull);
	}

	return 0;
}

int __wrap_nanosleep(const struct timespec *req, struct timespec *rem)
{
	if (!valid(req) || req->tv_sec < 0) {
		errno = EINVAL;
		return -1;
	}

	sync::sleep_ns((uint64_t)req->tv_sec * 1000000000ull + (uint64_t)req->tv_nsec);

	// The sleep is reported as complete, so no time is left over.
	if (rem) {
		rem->tv_sec = 0;
		rem->tv_nsec = 0;
	}

	return 0;
}

int __wrap_clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
	if (!valid(req) || req->tv_sec < 0) {
		return EINVAL;
	}

	// A host thread outside the emulation sleeps on the host's clock; the emulated waits below are
	// for tasks.
	if (!kernel::self()) {
		extern int __real_clock_nanosleep(clockid_t, int, const struct timespec *, struct timespec *);
		return __real_clock_nanosleep(clock, flags, req, rem);
	}

	if (flags & TIMER_ABSTIME) {
		sync::sleep_until(kernel::at_time(clock, *req));

	} else {
		sync::sleep_ns((uint64_t)req->tv_sec * 1000000000ull + (uint64_t)req->tv_nsec);
	}

	if (rem) {
		rem->tv_sec = 0;
		rem->tv_nsec = 0;
	}

	return 0;
}

} // extern "C"

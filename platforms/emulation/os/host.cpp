/*
 * Builds the emulation's locks, condition variables, clock readings and diagnostics on the host's
 * own calls. HostCond and host_monotonic_ns share CLOCK_MONOTONIC, so a deadline can be computed
 * from one and waited for with the other.
 */
#include <emulation/os/host.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace emu
{

HostMutex::HostMutex(bool recursive)
{
	pthread_mutexattr_t a;
	pthread_mutexattr_init(&a);

	if (recursive) {
		pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
	}

	pthread_mutex_init(&_m, &a);
	pthread_mutexattr_destroy(&a);
}

HostMutex::~HostMutex()
{
	pthread_mutex_destroy(&_m);
}

HostCond::HostCond()
{
	pthread_condattr_t a;
	pthread_condattr_init(&a);
	// With the default realtime clock, setting the host's time would shift the time-outs.
	pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
	__real_pthread_cond_init(&_c, &a);
	pthread_condattr_destroy(&a);
}

HostCond::~HostCond()
{
	__real_pthread_cond_destroy(&_c);
}

bool HostCond::wait_until(HostMutex &m, uint64_t abs_ns)
{
	timespec ts;
	// Splits the deadline so that tv_nsec stays below one second: 1500000000 ns becomes 1 s and
	// 500000000 ns.
	ts.tv_sec = (time_t)(abs_ns / 1000000000ull);
	ts.tv_nsec = (long)(abs_ns % 1000000000ull);
	return __real_pthread_cond_timedwait(&_c, m.native(), &ts) == 0;
}

uint64_t host_monotonic_ns()
{
	timespec ts;
	__real_clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t host_realtime_ns()
{
	timespec ts;
	__real_clock_gettime(CLOCK_REALTIME, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void vlog(const char *fmt, va_list ap)
{
	char buf[512];
	int n = vsnprintf(buf, sizeof(buf) - 1, fmt, ap);

	if (n < 0) {
		return;
	}

	// vsnprintf returns the untruncated length, so a long message is cut to 510 characters,
	// leaving room for the newline.
	if ((size_t)n > sizeof(buf) - 2) {
		n = sizeof(buf) - 2;
	}

	if (n == 0 || buf[n - 1] != '\n') {
		buf[n++] = '\n';
	}

	ssize_t r = write(2, buf, (size_t)n);
	(void)r;
}

void emu_log(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vlog(fmt, ap);
	va_end(ap);
}

void emu_fatal(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vlog(fmt, ap);
	va_end(ap);
	abort();
}

} // namespace emu

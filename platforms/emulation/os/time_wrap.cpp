// Time of firmware code: monotonic clocks read emulated time, the real-time
// clock is the virtual RTC. Setting the time never reaches the host.
#include <emulation/os/kernel.h>

#include <cerrno>
#include <sys/time.h>
#include <time.h>

using namespace emu;

// Answers the C time calls from the emulated kernel when the caller is an emulated task or the
// interrupt thread, and passes reads from other threads to the host's functions. emulated() makes
// that choice for the three reading calls. The two setters do not ask it: from whatever thread
// they are called, they change only the virtual RTC, which the real-time reads then return.
static bool emulated()
{
	return kernel::self() || kernel::on_interrupt_thread();
}

static void to_ts(uint64_t ns, struct timespec *ts)
{
	// 1500000000 ns gives 1 s and 500000000 ns; the remainder stays below one second, as a
	// timespec requires.
	ts->tv_sec = (time_t)(ns / 1000000000ull);
	ts->tv_nsec = (long)(ns % 1000000000ull);
}

extern "C" {

int __real_gettimeofday(struct timeval *tv, void *tz);
time_t __real_time(time_t *t);

int __wrap_clock_gettime(clockid_t clock, struct timespec *ts)
{
	if (!emulated()) {
		return __real_clock_gettime(clock, ts);
	}

	switch (clock) {
	case CLOCK_MONOTONIC:
	case CLOCK_MONOTONIC_RAW:
	case CLOCK_MONOTONIC_COARSE:
	case CLOCK_BOOTTIME:
		to_ts(kernel::now_ns(), ts);
		return 0;

	case CLOCK_REALTIME:
	case CLOCK_REALTIME_COARSE:
	case CLOCK_TAI:
		to_ts(kernel::rtc_now_ns(), ts);
		return 0;

	// Clocks not listed above, such as the CPU-time clocks, come from the host even for emulated
	// callers.
	default:
		return __real_clock_gettime(clock, ts);
	}
}

int __wrap_gettimeofday(struct timeval *tv, void *tz)
{
	if (!emulated()) {
		return __real_gettimeofday(tv, tz);
	}

	if (tv) {
		uint64_t ns = kernel::rtc_now_ns();
		tv->tv_sec = (time_t)(ns / 1000000000ull);
		// Cut down to whole µs, not rounded, so the field cannot reach 1000000.
		tv->tv_usec = (suseconds_t)((ns % 1000000000ull) / 1000u);
	}

	return 0;
}

time_t __wrap_time(time_t *t)
{
	if (!emulated()) {
		return __real_time(t);
	}

	time_t now = (time_t)(kernel::rtc_now_ns() / 1000000000ull);

	if (t) {
		*t = now;
	}

	return now;
}

int __wrap_settimeofday(const struct timeval *tv, const void *tz)
{
	(void)tz;

	// A null tv changes nothing and still succeeds.
	if (tv) {
		// Checked before the casts to unsigned below, where a negative value would turn into a
		// huge time.
		if (tv->tv_usec < 0 || tv->tv_usec >= 1000000 || tv->tv_sec < 0) {
			errno = EINVAL;
			return -1;
		}

		kernel::rtc_set_ns((uint64_t)tv->tv_sec * 1000000000ull + (uint64_t)tv->tv_usec * 1000u);
	}

	return 0;
}

int __wrap_clock_settime(clockid_t clock, const struct timespec *ts)
{
	if (clock != CLOCK_REALTIME || !ts || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L || ts->tv_sec < 0) {
		errno = EINVAL;
		return -1;
	}

	kernel::rtc_set_ns((uint64_t)ts->tv_sec * 1000000000ull + (uint64_t)ts->tv_nsec);
	return 0;
}

} // extern "C"

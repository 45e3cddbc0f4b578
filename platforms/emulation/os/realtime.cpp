// Real-time scheduling of the board's threads: the host check, the CPU pin,
// the run-time bound and the priority mapping.
#include <emulation/os/realtime.h>

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>

extern "C" {
int __real_pthread_setschedparam(pthread_t t, int policy, const struct sched_param *p);
int __real_pthread_getschedparam(pthread_t t, int *policy, struct sched_param *p);
int __real_sched_get_priority_max(int policy);
}

namespace emu
{
namespace realtime
{
namespace
{
std::atomic<bool> g_enabled{false};
std::atomic<int> g_ceiling{0}; // highest host priority in use

// Whether the calling thread may run under SCHED_FIFO at `priority`; the
// thread's policy is left as it was.
int try_fifo(int priority)
{
	const pthread_t self = pthread_self();
	int old_policy = 0;
	struct sched_param old_param {};
	__real_pthread_getschedparam(self, &old_policy, &old_param);
	struct sched_param p {};
	p.sched_priority = priority;
	const int err = __real_pthread_setschedparam(self, SCHED_FIFO, &p);

	if (err == 0) {
		__real_pthread_setschedparam(self, old_policy, &old_param);
	}

	return err;
}

// The highest CPU the process may run on, or -1.
int last_cpu()
{
	cpu_set_t set;
	CPU_ZERO(&set);

	if (sched_getaffinity(0, sizeof(set), &set) != 0) {
		return -1;
	}

	for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--) {
		if (CPU_ISSET(cpu, &set)) {
			return cpu;
		}
	}

	return -1;
}
} // namespace

bool enable(char *msg, size_t len)
{
	const int max = __real_sched_get_priority_max(SCHED_FIFO);
	int ceiling = max;
	int err = try_fifo(ceiling);

	// Without the capability, RLIMIT_RTPRIO may still allow a lower range.
	struct rlimit rtprio {};

	if (err == EPERM && getrlimit(RLIMIT_RTPRIO, &rtprio) == 0 && rtprio.rlim_cur >= 1) {
		ceiling = rtprio.rlim_cur < (rlim_t)max ? (int)rtprio.rlim_cur : max;
		err = try_fifo(ceiling);
	}

	if (err != 0) {
		snprintf(msg, len, "--realtime: the host does not allow SCHED_FIFO (%s); it needs CAP_SYS_NICE "
			 "or a real-time priority limit (ulimit -r); running with recorded priorities only",
			 strerror(err));
		return false;
	}

	const int cpu = last_cpu();
	cpu_set_t one;
	CPU_ZERO(&one);

	if (cpu < 0 || (CPU_SET(cpu, &one), sched_setaffinity(0, sizeof(one), &one) != 0)) {
		snprintf(msg, len, "--realtime: cannot pin the process to one CPU (%s); running with recorded "
			 "priorities only", strerror(errno));
		return false;
	}

	// Never above a hard limit the host set lower.
	struct rlimit rttime {};
	getrlimit(RLIMIT_RTTIME, &rttime);
	const rlim_t hard = (rttime.rlim_max < kRtTimeHardUs) ? rttime.rlim_max : kRtTimeHardUs;
	rttime.rlim_max = hard;
	rttime.rlim_cur = (kRtTimeSoftUs < hard) ? kRtTimeSoftUs : hard;

	if (setrlimit(RLIMIT_RTTIME, &rttime) != 0) {
		snprintf(msg, len, "--realtime: cannot set RLIMIT_RTTIME (%s); running with recorded priorities only",
			 strerror(errno));
		return false;
	}

	g_ceiling.store(ceiling);
	g_enabled.store(true);
	snprintf(msg, len, "--realtime: board threads under SCHED_FIFO 1..%d on CPU %d, RLIMIT_RTTIME %llu/%llu us",
		 ceiling, cpu, (unsigned long long)rttime.rlim_cur, (unsigned long long)rttime.rlim_max);
	return true;
}

void disable()
{
	g_enabled.store(false);
}

bool enabled()
{
	return g_enabled.load();
}

int host_priority(int priority)
{
	const int ceiling = g_ceiling.load();
	const int p = (priority < 0) ? 0 : (priority > 255 ? 255 : priority);
	const int scaled = p * ceiling / 255;
	return scaled < 1 ? 1 : scaled;
}

void apply(pthread_t thread, int priority)
{
	if (!enabled()) {
		return;
	}

	struct sched_param p {};
	p.sched_priority = host_priority(priority);
	__real_pthread_setschedparam(thread, SCHED_FIFO, &p);
}

} // namespace realtime
} // namespace emu

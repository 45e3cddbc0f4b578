// Real-time scheduling of the board's threads: refused with a clear message
// where the host does not allow it, and, where it does, every board thread
// runs under SCHED_FIFO at its scaled priority on one CPU.
#include <emulation/os/realtime.h>

#include <emulation/task.h>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int __real_pthread_getschedparam(pthread_t t, int *policy, struct sched_param *p);

namespace
{
// The calling thread's capabilities, to take CAP_SYS_NICE out of the
// effective set and put it back.
struct Caps {
	__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2]{};

	bool get() { return syscall(SYS_capget, &header, data) == 0; }
	bool set() { return syscall(SYS_capset, &header, data) == 0; }
};

// The host state enable() changes, restored after each test.
class Realtime : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &_rtprio), 0);
		ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &_rttime), 0);
		ASSERT_EQ(sched_getaffinity(0, sizeof(_cpus), &_cpus), 0);
		ASSERT_TRUE(_caps.get());
	}

	void TearDown() override
	{
		emu::realtime::disable();
		_caps.set();
		setrlimit(RLIMIT_RTPRIO, &_rtprio);
		setrlimit(RLIMIT_RTTIME, &_rttime);
		sched_setaffinity(0, sizeof(_cpus), &_cpus);
	}

	// Takes away both ways to real-time scheduling: the capability and the limit.
	void forbid()
	{
		Caps c = _caps;
		c.data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
		ASSERT_TRUE(c.set());
		struct rlimit none = _rtprio;
		none.rlim_cur = 0;
		ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
	}

	struct rlimit _rtprio {};
	struct rlimit _rttime {};
	cpu_set_t _cpus{};
	Caps _caps;
};

int g_policy = -1;
int g_priority = -1;

int record_policy(int, char **)
{
	struct sched_param p {};
	__real_pthread_getschedparam(pthread_self(), &g_policy, &p);
	g_priority = p.sched_priority;
	return 0;
}

void spawn_and_record(int priority)
{
	char name[] = "rt";
	char *argv[] = {name, nullptr};
	const int pid = emu::task_spawn(name, priority, 2048, record_policy, argv);
	ASSERT_GT(pid, 0);
	emu::task_join(pid);
}

TEST_F(Realtime, NotAllowedSaysSoAndKeepsRecordedPriorities)
{
	forbid();
	char msg[256] = "";
	EXPECT_FALSE(emu::realtime::enable(msg, sizeof(msg)));
	EXPECT_FALSE(emu::realtime::enabled());
	const std::string text = msg;
	EXPECT_NE(text.find("the host does not allow SCHED_FIFO"), std::string::npos) << text;
	EXPECT_NE(text.find("CAP_SYS_NICE"), std::string::npos) << text;
	EXPECT_NE(text.find("running with recorded priorities only"), std::string::npos) << text;

	// Nothing of the host changed: no pin, no run-time bound, tasks as before.
	cpu_set_t cpus;
	ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
	EXPECT_TRUE(CPU_EQUAL(&cpus, &_cpus));
	struct rlimit rttime {};
	ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &rttime), 0);
	EXPECT_EQ(rttime.rlim_cur, _rttime.rlim_cur);
	spawn_and_record(200);
	EXPECT_EQ(g_policy, SCHED_OTHER);
}

TEST_F(Realtime, WhereAllowedBoardThreadsRunUnderFifoOnOneCpu)
{
	char msg[256] = "";

	if (!emu::realtime::enable(msg, sizeof(msg))) {
		GTEST_SKIP() << msg;
	}

	cpu_set_t cpus;
	ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
	EXPECT_EQ(CPU_COUNT(&cpus), 1);
	struct rlimit rttime {};
	ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &rttime), 0);
	EXPECT_LE(rttime.rlim_cur, emu::realtime::kRtTimeSoftUs);
	EXPECT_LE(rttime.rlim_max, emu::realtime::kRtTimeHardUs);

	// The emulated range 0..255 onto the host's, never below 1.
	const int top = emu::realtime::host_priority(255);
	EXPECT_GE(top, 1);
	EXPECT_EQ(emu::realtime::host_priority(0), 1);
	EXPECT_LE(emu::realtime::host_priority(128), top);

	for (int priority : {255, 128, 0}) {
		SCOPED_TRACE(priority);
		spawn_and_record(priority);
		EXPECT_EQ(g_policy, SCHED_FIFO);
		EXPECT_EQ(g_priority, emu::realtime::host_priority(priority));
	}
}

} // namespace

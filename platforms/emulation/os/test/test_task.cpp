// Emulated tasks: spawn and join, exit status, inherited descriptors and
// environment, redirected standard output, deletion, threads, sched_lock.
#include <emulation/clock.h>
#include <emulation/task.h>
#include <gtest/gtest.h>
#include <nuttx/sched.h>
#include <tav_platform_common/posix.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace
{
// Starts emulated tasks through this helper and judges them by their exit status, into which the
// entry functions pack what they saw. Text and ordering that do not fit a status go into globals,
// which are read after the join. Where inheritance is tested, the entry function is itself a
// parent that sets up descriptors or variables, spawns a child and joins it. The helper puts the
// name first in a null-terminated argv; the strings behind it live only until the helper returns.
int spawn(const char *name, int (*entry)(int, char **), std::vector<std::string> args = {})
{
	std::vector<char *> argv;
	std::string n = name;
	argv.push_back(&n[0]);

	for (auto &a : args) {
		argv.push_back(&a[0]);
	}

	argv.push_back(nullptr);
	return emu::task_spawn(name, 100, 2048, entry, argv.data());
}

// Packs the argument count and the length of the last argument into one status: "t" and "abc" give
// 2 * 10 + 3 = 23.
int returns_argc(int argc, char **argv)
{
	return argc * 10 + (int)strlen(argv[argc - 1]);
}

// Ends the task, not the test process. The joiner gets the full -1, not the 255 that a host
// process status would be cut to.
int calls_exit(int, char **)
{
	exit(-1);
}

int self_pid(int, char **)
{
	return emu::task_self() == getpid() ? 0 : 1;
}

TEST(Task, ExitStatusComesFromReturnOrExit)
{
	struct {
		int (*entry)(int, char **);
		std::vector<std::string> args;
		int status;
	} cases[] = {
		{returns_argc, {"abc"}, 23},
		{calls_exit, {}, -1},
		{self_pid, {}, 0},
	};

	for (auto &c : cases) {
		int pid = spawn("t", c.entry, c.args);
		ASSERT_GT(pid, 0);
		EXPECT_EQ(emu::task_join(pid), c.status);
	}

	EXPECT_EQ(emu::task_join(99999), -ESRCH);
	// The test's own thread is not an emulated task, so it has no pid.
	EXPECT_EQ(emu::task_self(), -1);
}

TEST(Task, TaskCreatePutsTheNameFirst)
{
	char a1[] = "x";
	char *argv[] = {a1, nullptr};
	int pid = task_create("namer", 100, 2048, returns_argc, argv);
	ASSERT_GT(pid, 0);
	// The caller passed only "x". With the name put in front, argc is 2 and the last argument has
	// length 1, hence 21; without the name it would be 11.
	EXPECT_EQ(emu::task_join(pid), 21);
}

// A task sees its own name, also after renaming itself; unknown pids have none.
int names_itself(int, char **)
{
	const char *before = emu::task_name(emu::task_self());
	int ok = (before != nullptr && strcmp(before, "named_task") == 0) ? 1 : 0;
	pthread_setname_np(pthread_self(), "renamed");
	const char *after = emu::task_name(emu::task_self());
	ok += (after != nullptr && strcmp(after, "renamed") == 0) ? 1 : 0;
	return ok;
}

TEST(Task, TaskNameFollowsTheRecord)
{
	int pid = spawn("named_task", names_itself);
	ASSERT_GT(pid, 0);
	// Each name that matched added 1, so 2 means that both the first name and the new one were
	// seen.
	EXPECT_EQ(emu::task_join(pid), 2);
	EXPECT_EQ(emu::task_name(-5), nullptr);
}

// The child writes with every stdio form; the parent routed its fd 1 (and so
// the child's) into a pipe and fd 2 into another.
int child_writer(int, char **)
{
	printf("p%d\n", 1);
	printf("x\n");        // becomes puts
	printf("%s\n", "s");  // becomes puts
	printf("c");          // becomes putchar
	putchar('\n');
	fputs("fputs\n", stdout);
	fprintf(stdout, "%s", "fprintf\n");
	fwrite("fwrite\n", 1, 7, stdout);
	fprintf(stderr, "err\n");
	fflush(stdout);
	return 0;
}

std::string g_out, g_err;

std::string drain(int fd)
{
	std::string s;
	char buf[128];
	int avail = 0;

	// Asks for the number of waiting bytes before each read. The parent still holds the write end
	// of the pipe, so a read on the empty pipe would block instead of reporting the end.
	while (tav_ioctl(fd, FIONREAD, (unsigned long)&avail) == 0 && avail > 0) {
		ssize_t n = tav_read(fd, buf, sizeof(buf));

		if (n <= 0) {
			break;
		}

		s.append(buf, (size_t)n);
	}

	return s;
}

int parent_with_pipes(int, char **)
{
	int out[2], err[2];

	if (tav_pipe(out) < 0 || tav_pipe(err) < 0) {
		return 1;
	}

	// The redirection has to come before the spawn, as the child takes over descriptors 1 and 2 as
	// they are at that moment.
	tav_dup2(out[1], 1);
	tav_dup2(err[1], 2);
	int pid = spawn("child", child_writer);
	// After the join all the output is in the pipes. Nobody reads while the child runs, so what it
	// writes has to fit in them.
	int status = emu::task_join(pid);
	g_out = drain(out[0]);
	g_err = drain(err[0]);
	return status;
}

TEST(Task, StdioOfATaskGoesToItsDescriptors)
{
	int pid = spawn("parent", parent_with_pipes);
	EXPECT_EQ(emu::task_join(pid), 0);
	EXPECT_EQ(g_out, "p1\nx\ns\nc\nfputs\nfprintf\nfwrite\n");
	EXPECT_EQ(g_err, "err\n");
}

// Descriptors above 2 are not inherited.
int checks_fd(int, char **argv)
{
	struct stat st;
	return tav_fstat(atoi(argv[1]), &st) == 0 ? 1 : 0;
}

int parent_fd3(int, char **)
{
	int p[2];
	tav_pipe(p);
	// The tens digit tells whether the child sees the pipe's descriptor, the units digit whether
	// it sees descriptor 1. The expected 1 is 0 * 10 + 1; an inherited pipe would give 11.
	return emu::task_join(spawn("c", checks_fd, {std::to_string(p[0])})) * 10 +
	       emu::task_join(spawn("c", checks_fd, {"1"}));
}

TEST(Task, OnlyStdioDescriptorsAreInherited)
{
	EXPECT_EQ(emu::task_join(spawn("p", parent_fd3)), 1);
}

std::string g_child_env;
int g_parent_still_has;

int child_env(int, char **)
{
	const char *v = getenv("ROLE");
	g_child_env = v ? v : "(none)";
	clearenv();
	return 0;
}

int parent_env(int, char **)
{
	setenv("ROLE", "parent", 1);
	// With overwrite set to 0 an existing value stays, so the child must still see "parent".
	setenv("ROLE", "ignored", 0);
	emu::task_join(spawn("c", child_env));
	g_parent_still_has = getenv("ROLE") != nullptr;
	unsetenv("ROLE");
	return getenv("ROLE") == nullptr ? 0 : 1;
}

TEST(Task, EnvironmentIsCopiedAndClearenvIsPerTask)
{
	// Clears the host's own variable first, so that the last check can only fail through a change
	// made by the tasks.
	unsetenv("ROLE");
	EXPECT_EQ(emu::task_join(spawn("p", parent_env)), 0);
	EXPECT_EQ(g_child_env, "parent");
	EXPECT_EQ(g_parent_still_has, 1);
	EXPECT_EQ(getenv("ROLE"), nullptr); // the host's environment is untouched
}

sem_t g_never;

int blocks_forever(int, char **)
{
	sem_wait(&g_never);
	return 0;
}

TEST(Task, DeletedTaskEndsAtItsBlockingPoint)
{
	sem_init(&g_never, 0, 0);
	int pid = spawn("blocked", blocks_forever);
	ASSERT_GT(pid, 0);
	ASSERT_NE(nxsched_get_tcb(pid), nullptr);
	EXPECT_EQ(task_delete(pid), 0);
	// A deleted task can still be joined and reports EXIT_FAILURE. After the join its record is
	// gone, so the lookup gives null and a second delete fails with ESRCH.
	EXPECT_EQ(emu::task_join(pid), EXIT_FAILURE);
	EXPECT_EQ(nxsched_get_tcb(pid), nullptr);
	EXPECT_EQ(task_delete(pid), -1);
	EXPECT_EQ(errno, ESRCH);
}

// Threads of a task: recorded in its group, share its descriptors, join with a value.
void *thread_body(void *arg)
{
	tcb_s *me = nxsched_self();
	*(int *)arg = me ? me->group_pid : -1;
	return (void *)(intptr_t)(me && me->ttype == TCB_FLAG_TTYPE_PTHREAD ? 42 : 0);
}

int with_thread(int, char **)
{
	int group = 0;
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 1280); // below the host minimum: still accepted
	struct sched_param p{};
	p.sched_priority = 250;                 // above the host's range: still accepted
	pthread_attr_setschedparam(&attr, &p);
	pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
	pthread_t t;

	if (pthread_create(&t, &attr, thread_body, &group) != 0) {
		return 1;
	}

	void *ret = nullptr;
	pthread_join(t, &ret);
	pthread_attr_destroy(&attr);
	// Status 2 means that the thread ran but was not recorded as a pthread, or that its group was
	// not this task's pid.
	return (intptr_t)ret == 42 && group == getpid() ? 0 : 2;
}

TEST(Task, ThreadsBelongToTheirTaskGroup)
{
	EXPECT_EQ(emu::task_join(spawn("owner", with_thread)), 0);
}

int priority_calls(int, char **)
{
	struct sched_param p{};
	// Above the 99 that Linux allows for SCHED_FIFO, so the value read back has to come from the
	// task's record.
	p.sched_priority = 240;

	if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
		return 1;
	}

	struct sched_param q{};
	sched_getparam(0, &q);
	return q.sched_priority == 240 && nxsched_self()->sched_priority == 240 &&
	       sched_get_priority_max(SCHED_FIFO) == 255 ? 0 : 2;
}

TEST(Task, SchedulerCallsAreRecordedAndSucceed)
{
	EXPECT_EQ(emu::task_join(spawn("prio", priority_calls)), 0);
}

std::vector<int> g_seq;

int late_starter(int, char **)
{
	g_seq.push_back(2);
	return 0;
}

int locker(int, char **)
{
	sched_lock();
	int pid = spawn("late", late_starter);
	// Gives the new task 10 ms in which it would run and push its 2 first, were the lock not
	// holding it back.
	usleep(10000);
	g_seq.push_back(1);
	sched_unlock();
	// Joined only after the unlock: under the lock the new task does not start, so the join would
	// have nothing to end it.
	return emu::task_join(pid);
}

TEST(Task, TaskCreatedUnderSchedLockStartsAfterUnlock)
{
	g_seq.clear();
	EXPECT_EQ(emu::task_join(spawn("locker", locker)), 0);
	EXPECT_EQ(g_seq, (std::vector<int> {1, 2}));
}

TEST(Task, StacksComeFromTheArenaAndAreMeasured)
{
	// Static, because the lambda must convert to a plain function pointer and so cannot capture
	// locals.
	static size_t used;
	static uintptr_t base;
	auto entry = [](int, char **) -> int {
		tcb_s *me = nxsched_self();
		base = (uintptr_t)me->stack_base_ptr;
		used = up_check_tcbstack(me);
		// The exit status carries the stack size, which has to equal the 2048 that the helper
		// asked for.
		return (int)me->adj_stack_size;
	};
	EXPECT_EQ(emu::task_join(spawn("stk", entry)), 2048);
	EXPECT_GE(base, 0x20000000u);
	EXPECT_LT(base, 0x30000000u);
	EXPECT_GT(used, 0u);
}
} // namespace

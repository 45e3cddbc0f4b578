// Driver registration and the OS poll semantics: setup and teardown calls,
// time-outs on the simulated clock, notification from the interrupt thread.
#include <emulation/clock.h>
#include <emulation/task.h>
#include <gtest/gtest.h>
#include <nuttx/fs/fs.h>
#include <tav_platform_common/posix.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nuttx/sched.h>
#include <semaphore.h>
#include <string>

namespace
{
// A driver that keeps one poll record and counts its calls.
struct TestDev {
	int opens{0};
	int closes{0};
	int setups{0};
	int teardowns{0};
	tav_pollfd_struct_t *poller{nullptr};
	char last_write[16]{};
};

// The pointer given to register_driver() comes back through the inode, so each callback reaches
// the record of its own node. A node registered with nullptr must therefore not be opened with
// these operations.
TestDev *dev(file *f)
{
	return (TestDev *)f->f_inode->i_private;
}

int d_open(file *f) { dev(f)->opens++; return 0; }
int d_close(file *f) { dev(f)->closes++; return 0; }
ssize_t d_read(file *, char *buf, size_t n) { memset(buf, 'r', n); return (ssize_t)n; }

ssize_t d_write(file *f, const char *buf, size_t n)
{
	// Keeps at most 15 bytes, so the zeroed sixteenth still ends the string. The full n is
	// reported as written even when the copy is cut.
	size_t k = n < sizeof(dev(f)->last_write) - 1 ? n : sizeof(dev(f)->last_write) - 1;
	memcpy(dev(f)->last_write, buf, k);
	return (ssize_t)n;
}

int d_ioctl(file *, int cmd, unsigned long arg) { return cmd == 7 ? (int)arg : -ENOTTY; }

// Stores or clears the record but reports no readiness at setup, so a poll on this driver ends
// only by time-out or by a later notification.
int d_poll(file *f, tav_pollfd_struct_t *fds, bool setup)
{
	TestDev *d = dev(f);

	if (setup) {
		d->setups++;
		d->poller = fds;

	} else {
		d->teardowns++;
		d->poller = nullptr;
	}

	return 0;
}

// The entries go by position. The null one is seek, which the first test sees as ESPIPE.
const file_operations g_ops = {d_open, d_close, d_read, d_write, nullptr, d_ioctl, d_poll};

TEST(Driver, RegistrationAndOperations)
{
	TestDev d;
	ASSERT_EQ(register_driver("/dev/test0", &g_ops, 0666, &d), 0);
	EXPECT_EQ(register_driver("/dev/test0", &g_ops, 0666, &d), -EEXIST);
	int fd = tav_open("/dev/test0", O_RDWR);
	// Descriptors 0 to 2 are the standard streams, so a driver has to land at 3 or above.
	ASSERT_GE(fd, 3);
	EXPECT_EQ(d.opens, 1);
	char buf[4];
	EXPECT_EQ(tav_read(fd, buf, sizeof(buf)), 4);
	EXPECT_EQ(buf[3], 'r');
	EXPECT_EQ(tav_write(fd, "hello", 5), 5);
	EXPECT_STREQ(d.last_write, "hello");
	EXPECT_EQ(tav_ioctl(fd, 7, 33), 33);
	EXPECT_EQ(tav_ioctl(fd, 8, 0), -1);
	EXPECT_EQ(errno, ENOTTY);
	EXPECT_EQ(tav_lseek(fd, 0, SEEK_SET), -1);
	EXPECT_EQ(errno, ESPIPE);
	struct stat st;
	EXPECT_EQ(tav_stat("/dev/test0", &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));

	// Unregistered while open: the open file answers ENODEV, the path is free again.
	EXPECT_EQ(unregister_driver("/dev/test0"), 0);
	EXPECT_EQ(unregister_driver("/dev/test0"), -ENOENT);
	EXPECT_EQ(tav_read(fd, buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, ENODEV);
	EXPECT_EQ(tav_write(fd, "x", 1), -1);
	EXPECT_EQ(errno, ENODEV);
	EXPECT_EQ(tav_open("/dev/test0", O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(tav_close(fd), 0);
	EXPECT_EQ(d.closes, 0); // a driver that is gone is not called
}

TEST(Driver, RefusesBadPaths)
{
	TestDev d;
	// Three separate grounds for EINVAL: a path that is not absolute, a path with a parent
	// component, and a missing operations table.
	EXPECT_EQ(register_driver("dev/rel", &g_ops, 0666, &d), -EINVAL);
	EXPECT_EQ(register_driver("/dev/../x", &g_ops, 0666, &d), -EINVAL);
	EXPECT_EQ(register_driver("/dev/x", nullptr, 0666, &d), -EINVAL);
}

int g_unlinked = 0;

// The node's private data decides between success and EIO, so one callback serves both cases, and
// the counter shows whether the driver was reached.
int d_unlink(inode *node)
{
	g_unlinked++;
	return node->i_private != nullptr ? 0 : -EIO;
}

TEST(Driver, UnlinkGoesToTheDriverThatTakesIt)
{
	TestDev d;
	ASSERT_EQ(register_driver("/dev/plain", &g_ops, 0666, &d), 0);
	ASSERT_EQ(register_driver("/dev/erasable", &g_ops, 0666, &d), 0);
	ASSERT_EQ(register_driver("/dev/broken", &g_ops, 0666, nullptr), 0);
	EXPECT_EQ(register_driver_unlink("/dev/erasable", d_unlink), 0);
	EXPECT_EQ(register_driver_unlink("/dev/broken", d_unlink), 0);
	EXPECT_EQ(register_driver_unlink("/dev/none", d_unlink), -ENOENT);

	// Without an unlink callback the request ends in EACCES, and g_unlinked does not move.
	EXPECT_EQ(tav_unlink("/dev/plain"), -1);
	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(tav_unlink("/dev/erasable"), 0);
	EXPECT_EQ(tav_unlink("/dev/broken"), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(g_unlinked, 2);

	// The node stays: it can still be opened.
	const int fd = tav_open("/dev/erasable", O_RDONLY);
	EXPECT_GE(fd, 0);
	tav_close(fd);

	for (const char *p : {"/dev/plain", "/dev/erasable", "/dev/broken"}) {
		unregister_driver(p);
	}
}

TEST(Driver, DirectoryOfRegisteredNodes)
{
	TestDev d;
	ASSERT_EQ(register_driver("/obj/topic0", &g_ops, 0666, &d), 0);
	ASSERT_EQ(register_driver("/obj/topic1", &g_ops, 0666, &d), 0);
	tav_dir_t *dir = tav_opendir("/obj");
	ASSERT_NE(dir, nullptr);
	std::string names;

	while (tav_dirent_s *e = tav_readdir(dir)) {
		names += std::string(e->d_name) + (e->d_type == TAV_DTYPE_CHR ? "c " : "? ");
	}

	tav_closedir(dir);
	// The comparison checks order as well as type: a node not listed as a character device would
	// show a question mark.
	EXPECT_EQ(names, "topic0c topic1c ");
	unregister_driver("/obj/topic0");
	unregister_driver("/obj/topic1");
}

// A driver whose close waits: a deleted task's clean-up still runs it to the end.
sem_t g_close_gate;
int g_closed;
// Nothing posts this one: it keeps the opener blocked, with its descriptor open, until the task is
// deleted.
sem_t g_hold;

int slow_close(file *)
{
	sem_wait(&g_close_gate);
	g_closed++;
	return 0;
}

const file_operations g_slow_ops = {nullptr, slow_close, nullptr, nullptr, nullptr, nullptr, nullptr};

// Never gets as far as closing the file itself, so slow_close() can run only as part of the
// clean-up after the deletion.
int opens_and_blocks(int, char **)
{
	tav_open("/dev/slow", O_RDONLY);
	sem_wait(&g_hold);
	return 0;
}

TEST(Driver, CloseRunsToTheEndWhenTheTaskIsDeleted)
{
	sem_init(&g_close_gate, 0, 0);
	sem_init(&g_hold, 0, 0);
	g_closed = 0;
	ASSERT_EQ(register_driver("/dev/slow", &g_slow_ops, 0666, nullptr), 0);
	char name[] = "opener";
	char *argv[] = {name, nullptr};
	int pid = emu::task_spawn("opener", 100, 2048, opens_and_blocks, argv);
	ASSERT_GT(pid, 0);

	// Delete once it is blocked with the driver open, then let its close finish.
	emu::clock_settle();
	ASSERT_EQ(task_delete(pid), 0);
	emu::clock_settle(); // now blocked in the driver's close
	// The counter moves only after the wait in slow_close(), so 0 here shows that the close has
	// not got past the gate.
	EXPECT_EQ(g_closed, 0);
	// The gate has to open before the join, because the task cannot finish while its close is
	// waiting.
	sem_post(&g_close_gate);
	EXPECT_EQ(emu::task_join(pid), EXIT_FAILURE);
	EXPECT_EQ(g_closed, 1);
	unregister_driver("/dev/slow");
}

// Poll from an emulated task, driven by the simulated clock.
TestDev g_a, g_b;
int g_poll_result;
uint64_t g_poll_end;
tav_pollevent_t g_rev_a, g_rev_b;

// Takes the time-out in milliseconds from argv[1], where -1 waits without limit. The results go to
// globals because fds is gone once the task returns.
int poller(int, char **argv)
{
	int a = tav_open("/dev/pa", O_RDONLY);
	int b = tav_open("/dev/pb", O_RDONLY);
	tav_pollfd_struct_t fds[2] = {};
	fds[0].fd = a;
	fds[0].events = TAV_POLLIN;
	fds[1].fd = b;
	fds[1].events = TAV_POLLIN;
	g_poll_result = tav_poll(fds, 2, atoi(argv[1]));
	// Taken right after the poll returns, before the closes, so that it marks the moment of the
	// wake-up.
	g_poll_end = emu::now_us();
	g_rev_a = fds[0].revents;
	g_rev_b = fds[1].revents;
	tav_close(a);
	tav_close(b);
	return 0;
}

void notify_b(void *)
{
	// From the interrupt thread, as a data-ready interrupt would.
	if (g_b.poller) {
		poll_notify(&g_b.poller, 1, TAV_POLLIN);
	}
}

class Poll : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The exact end times expected below, 250000 and 1500 us, count from a simulated clock
		// that starts at zero here.
		ASSERT_TRUE(emu::clock_configure(true));
		// The records are globals shared by the tests of this fixture, so counts and a leftover
		// poller must be cleared before the nodes appear.
		g_a = TestDev{};
		g_b = TestDev{};
		ASSERT_EQ(register_driver("/dev/pa", &g_ops, 0666, &g_a), 0);
		ASSERT_EQ(register_driver("/dev/pb", &g_ops, 0666, &g_b), 0);
	}

	void TearDown() override
	{
		unregister_driver("/dev/pa");
		unregister_driver("/dev/pb");
		emu::clock_configure(false);
	}

	int start(const char *timeout_ms)
	{
		char name[] = "poller";
		char *argv[] = {name, const_cast<char *>(timeout_ms), nullptr};
		return emu::task_spawn("poller", 100, 2048, poller, argv);
	}
};

TEST_F(Poll, TimesOutOnTheSimulatedClock)
{
	int pid = start("250");
	// One microsecond short of 250 ms: both drivers are set up and neither is torn down. The
	// single microsecond that follows must end the poll.
	emu::clock_advance(249999);
	EXPECT_EQ(g_a.setups, 1);
	EXPECT_EQ(g_b.setups, 1);
	EXPECT_EQ(g_a.teardowns, 0);
	emu::clock_advance(1);
	EXPECT_EQ(emu::task_join(pid), 0);
	EXPECT_EQ(g_poll_result, 0);
	EXPECT_EQ(g_poll_end, 250000u);
	EXPECT_EQ(g_a.teardowns, 1);
	EXPECT_EQ(g_b.teardowns, 1);
	EXPECT_EQ(g_a.poller, nullptr);
}

TEST_F(Poll, WokenFromTheInterruptThread)
{
	emu::ClockEvent ev;
	emu::clock_schedule(&ev, 1500, notify_b, nullptr);
	// With no time-out, only the event at 1500 us can end this poll. The clock is then advanced to
	// 5000, so an end time of 1500 shows that the task woke at the event and not at the end of the
	// advance.
	int pid = start("-1");
	emu::clock_advance(5000);
	EXPECT_EQ(emu::task_join(pid), 0);
	EXPECT_EQ(g_poll_result, 1);
	EXPECT_EQ(g_poll_end, 1500u);
	EXPECT_EQ(g_rev_a, 0u);
	EXPECT_EQ(g_rev_b, (tav_pollevent_t)TAV_POLLIN);
	EXPECT_EQ(g_b.teardowns, 1);
}

TEST_F(Poll, BadDescriptorIsReportedAtOnce)
{
	tav_pollfd_struct_t fds[2] = {};
	fds[0].fd = 63;
	fds[0].events = TAV_POLLIN;
	fds[1].fd = -1;
	// A negative descriptor is skipped, as in POSIX poll(), so only the unopened 63 counts.
	// Nothing advances the clock in this test, so the call has to return without waiting out its
	// 1000 ms.
	EXPECT_EQ(tav_poll(fds, 2, 1000), 1);
	EXPECT_EQ(fds[0].revents, (tav_pollevent_t)TAV_POLLNVAL);
	EXPECT_EQ(fds[1].revents, 0u);
}
} // namespace

// The character-device base on the emulated OS: registration, open counting,
// the default operations and poll waiters.

#include <cdev/CDev.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

namespace
{

// A device whose poll state and first-open result the test sets.
class TestDevice : public cdev::CDev
{
public:
	// The constructor registers nothing; a test that needs a device path calls init() itself.
	explicit TestDevice(const char *path) : CDev(path) {}

	cdev::pollevent_t state{0};
	int open_first_result{0};
	int first_opens{0};
	int last_closes{0};
	// Atomic because the wake-up test reads it from a second thread while the polling thread
	// increments it.
	std::atomic<int> state_queries{0};

	using CDev::poll_notify;

protected:
	// CDev::poll() asks for the state only after storing the waiter, so a higher query count
	// proves that the waiter is already in the set.
	cdev::pollevent_t poll_state(cdev::file_t *) override
	{
		state_queries++;
		return state;
	}

	// Runs under the device lock with the count already at 1. A non-zero result makes CDev::open()
	// take the count back and return that result.
	int open_first(cdev::file_t *) override
	{
		first_opens++;
		return open_first_result;
	}

	int close_last(cdev::file_t *) override
	{
		last_closes++;
		return 0;
	}
};

// A poll record with its own semaphore, as the OS's poll call makes them.
struct PollRecord {
	// The semaphore starts at 0 and no test waits on it, so its value is the number of posts
	// received. rec.sem points into this same object, so a record must stay where it was
	// constructed.
	PollRecord() { sem_init(&sem, 0, 0); rec.events = TAV_POLLIN; rec.sem = &sem; }
	~PollRecord() { sem_destroy(&sem); }
	int posts()
	{
		int v = 0;
		sem_getvalue(&sem, &v);
		return v;
	}
	sem_t sem;
	tav_pollfd_struct_t rec{};
};

TEST(CDev, WithoutPathCannotBeInitialised)
{
	TestDevice dev(nullptr);
	EXPECT_EQ(dev.init(), -ENODEV);
	EXPECT_FALSE(dev.registered());
}

TEST(CDev, RegistersItsPathUntilDestroyed)
{
	{
		TestDevice dev("/dev/cdev_test_reg");
		ASSERT_EQ(dev.init(), 0);
		EXPECT_TRUE(dev.registered());

		// A second object cannot take the same path.
		TestDevice other("/dev/cdev_test_reg");
		// The refused object stays unregistered, so its destructor, which runs before dev's,
		// leaves the path of dev alone.
		EXPECT_EQ(other.init(), -EEXIST);

		int fd = tav_open("/dev/cdev_test_reg", O_RDONLY);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(tav_close(fd), 0);
	}

	// Leaving the inner scope ran the destructor, which unregisters the path. Clearing errno keeps
	// an earlier error from passing for ENOENT.
	errno = 0;
	EXPECT_EQ(tav_open("/dev/cdev_test_reg", O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST(CDev, CountsOpensAndCallsFirstAndLast)
{
	TestDevice dev("/dev/cdev_test_open");
	ASSERT_EQ(dev.init(), 0);

	int a = tav_open("/dev/cdev_test_open", O_RDONLY);
	int b = tav_open("/dev/cdev_test_open", O_RDWR);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	EXPECT_EQ(dev.open_count(), 2);
	// The second open raises the count from 1 to 2 and so skips open_first().
	EXPECT_EQ(dev.first_opens, 1);

	EXPECT_EQ(tav_close(a), 0);
	EXPECT_EQ(dev.last_closes, 0);
	EXPECT_EQ(tav_close(b), 0);
	EXPECT_EQ(dev.last_closes, 1);
	EXPECT_EQ(dev.open_count(), 0);

	// Nobody has it open: a close is refused.
	EXPECT_EQ(dev.close(nullptr), -EBADF);
}

TEST(CDev, FailedFirstOpenIsUndone)
{
	TestDevice dev("/dev/cdev_test_fail");
	ASSERT_EQ(dev.init(), 0);
	// The device's negative error has to come back through the OS as -1 with a positive errno.
	dev.open_first_result = -EIO;

	errno = 0;
	EXPECT_EQ(tav_open("/dev/cdev_test_fail", O_RDONLY), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(dev.open_count(), 0);

	dev.open_first_result = 0;
	int fd = tav_open("/dev/cdev_test_fail", O_RDONLY);
	ASSERT_GE(fd, 0);
	// The failed open took the count back to 0, so this one counts as a first open again and the
	// hook runs a second time.
	EXPECT_EQ(dev.first_opens, 2);
	EXPECT_EQ(dev.open_count(), 1);
	tav_close(fd);
}

TEST(CDev, DefaultOperationsThroughTheFileInterface)
{
	TestDevice dev("/dev/cdev_test_ops");
	ASSERT_EQ(dev.init(), 0);
	int fd = tav_open("/dev/cdev_test_ops", O_RDWR);
	ASSERT_GE(fd, 0);
	char buf[4] = {};

	struct Case {
		const char *what;
		std::function<long()> call;
		int err;
	};
	const Case cases[] = {
		{"read", [&] { return (long)tav_read(fd, buf, sizeof(buf)); }, ENOSYS},
		{"write", [&] { return (long)tav_write(fd, buf, sizeof(buf)); }, ENOSYS},
		{"seek", [&] { return (long)tav_lseek(fd, 0, SEEK_SET); }, ENOSYS},
		{"ioctl", [&] { return (long)tav_ioctl(fd, 0x1234, 0); }, ENOTTY},
	};

	for (const Case &c : cases) {
		errno = 0;
		EXPECT_EQ(c.call(), -1) << c.what;
		EXPECT_EQ(errno, c.err) << c.what;
	}

	tav_close(fd);
}

TEST(CDev, PollReportsReadyStateAtSetUp)
{
	// poll() is called directly here, so no path is needed; the file serves only as an address
	// that is stored in priv.
	TestDevice dev(nullptr);
	file f{};
	PollRecord ready;
	dev.state = TAV_POLLIN | TAV_POLLOUT;

	ASSERT_EQ(dev.poll(&f, &ready.rec, true), 0);
	// Only the events asked for are reported.
	EXPECT_EQ(ready.rec.revents, (tav_pollevent_t)TAV_POLLIN);
	EXPECT_EQ(ready.posts(), 1);
	EXPECT_EQ(ready.rec.priv, &f);
	EXPECT_EQ(dev.poll(&f, &ready.rec, false), 0);

	PollRecord idle;
	// The device is ready only for output and the record asks only for input: the two masks share
	// no bit, so neither revents nor the semaphore changes.
	dev.state = TAV_POLLOUT;
	ASSERT_EQ(dev.poll(&f, &idle.rec, true), 0);
	EXPECT_EQ(idle.rec.revents, 0u);
	EXPECT_EQ(idle.posts(), 0);
	EXPECT_EQ(dev.poll(&f, &idle.rec, false), 0);
}

TEST(CDev, NotifyReachesEveryWaiterUntilTornDown)
{
	TestDevice dev(nullptr);
	file f{};
	PollRecord a, b;
	ASSERT_EQ(dev.poll(&f, &a.rec, true), 0);
	ASSERT_EQ(dev.poll(&f, &b.rec, true), 0);

	// Both waiters are stored, but poll_notify_one() masks the event with what each asked for, and
	// nothing remains.
	dev.poll_notify(TAV_POLLOUT);
	EXPECT_EQ(a.posts(), 0) << "an event nobody asked for posts nothing";

	dev.poll_notify(TAV_POLLIN);
	EXPECT_EQ(a.posts(), 1);
	EXPECT_EQ(b.posts(), 1);

	EXPECT_EQ(dev.poll(&f, &a.rec, false), 0);
	// The first tear-down emptied the slot, so the pointer is no longer found.
	EXPECT_EQ(dev.poll(&f, &a.rec, false), -EINVAL);
	dev.poll_notify(TAV_POLLIN);
	EXPECT_EQ(a.posts(), 1);
	EXPECT_EQ(b.posts(), 2);
	EXPECT_EQ(dev.poll(&f, &b.rec, false), 0);
}

TEST(CDev, PollSetGrowsUpToItsLimit)
{
	TestDevice dev(nullptr);
	file f{};
	// All records are constructed at their final size, one more than the limit; growing the vector
	// later would move them away from their semaphore pointers.
	std::vector<PollRecord> recs(cdev::CDev::MAX_POLL_WAITERS + 1);

	// The set doubles whenever it is full: 1, 2, 4 and so on up to 128 slots. Waiters stored
	// before a growth must survive the copy, which the checks on records 0 and 127 confirm.
	for (unsigned i = 0; i < cdev::CDev::MAX_POLL_WAITERS; i++) {
		ASSERT_EQ(dev.poll(&f, &recs[i].rec, true), 0) << i;
	}

	PollRecord &extra = recs[cdev::CDev::MAX_POLL_WAITERS];
	EXPECT_EQ(dev.poll(&f, &extra.rec, true), -ENOMEM);

	// A freed slot is taken again.
	EXPECT_EQ(dev.poll(&f, &recs[17].rec, false), 0);
	// The search takes the first empty slot, here the one record 17 left, so the full-size array
	// need not grow.
	EXPECT_EQ(dev.poll(&f, &extra.rec, true), 0);

	dev.poll_notify(TAV_POLLIN);
	EXPECT_EQ(recs[17].posts(), 0);
	EXPECT_EQ(extra.posts(), 1);
	EXPECT_EQ(recs[0].posts(), 1);
	EXPECT_EQ(recs[cdev::CDev::MAX_POLL_WAITERS - 1].posts(), 1);
}

TEST(CDev, OsPollWakesOnNotify)
{
	TestDevice dev("/dev/cdev_test_poll");
	ASSERT_EQ(dev.init(), 0);
	int fd = tav_open("/dev/cdev_test_poll", O_RDONLY);
	ASSERT_GE(fd, 0);

	// Nothing ready: a zero time-out returns at once.
	tav_pollfd_struct_t fds{};
	fds.fd = fd;
	fds.events = TAV_POLLIN;
	EXPECT_EQ(tav_poll(&fds, 1, 0), 0);

	// The notifier waits until the poller's set-up has asked for the state,
	// so the waiter is registered when the notification comes.
	const int queries_before = dev.state_queries.load();
	// The count was read after the zero time-out poll, so a query made by that poll cannot release
	// this thread early.
	std::thread notifier([&] {
		while (dev.state_queries.load() == queries_before) {
			std::this_thread::yield();
		}

		// The device state stays 0, so this call is the only source of the event. If it comes
		// before the poller sleeps, the semaphore keeps the post.
		dev.poll_notify(TAV_POLLIN);
	});

	EXPECT_EQ(tav_poll(&fds, 1, -1), 1);
	EXPECT_EQ(fds.revents, (tav_pollevent_t)TAV_POLLIN);
	// The thread uses dev by reference and must end before dev is destroyed.
	notifier.join();
	tav_close(fd);
}

} // namespace

// File handles polled by a task, and the handle interval, on the simulated clock.

#include "bus_environment.h"

#include <uORB/SubscriptionInterval.hpp>

#include <atomic>
#include <cerrno>
#include <vector>

using bus_test::Record;
using bus_test::Task;
using bus_test::fresh_topic;

namespace
{

constexpr unsigned NODES = 3;

// A task that polls handles of several topics once, with a time-out.
struct PollOnce {
	const orb_metadata *topics[NODES];
	int timeout_ms{100};
	int result{-2};
	tav_pollevent_t revents[NODES]{};
	hrt_abstime waited{0};

	void run()
	{
		tav_pollfd_struct_t fds[NODES] {};

		for (unsigned i = 0; i < NODES; i++) {
			fds[i].fd = orb_subscribe(topics[i]);
			fds[i].events = TAV_POLLIN;
		}

		const hrt_abstime start = hrt_absolute_time();
		result = tav_poll(fds, NODES, timeout_ms);
		waited = hrt_absolute_time() - start;

		for (unsigned i = 0; i < NODES; i++) {
			revents[i] = fds[i].revents;
			orb_unsubscribe(fds[i].fd);
		}
	}
};

class Polling : public ::testing::Test
{
protected:
	void SetUp() override
	{
		for (unsigned i = 0; i < NODES; i++) {
			poll.topics[i] = fresh_topic();
			pubs[i] = orb_advertise(poll.topics[i], nullptr);
			ASSERT_NE(pubs[i], nullptr);
		}
	}

	PollOnce poll;
	orb_advert_t pubs[NODES] {};
};

TEST_F(Polling, TimesOutWhenNothingIsPublished)
{
	Task poller("poller", [this] { poll.run(); });
	ASSERT_TRUE(poller.started());
	emu::clock_advance(250000);
	poller.join();

	EXPECT_EQ(poll.result, 0);
	EXPECT_EQ(poll.waited, 100000u);

	for (unsigned i = 0; i < NODES; i++) {
		EXPECT_EQ(poll.revents[i], 0u) << i;
	}
}

TEST_F(Polling, WakesOnTheNodeThatWasPublished)
{
	poll.timeout_ms = 1000;
	Task poller("poller", [this] { poll.run(); });
	ASSERT_TRUE(poller.started());

	// The poller waits; 20 ms later the middle topic is published.
	emu::clock_advance(20000);
	Record rec(poll.topics[1], 1);
	ASSERT_EQ(orb_publish(poll.topics[1], pubs[1], rec.data()), 0);
	poller.join();

	EXPECT_EQ(poll.result, 1);
	EXPECT_EQ(poll.waited, 20000u);
	EXPECT_EQ(poll.revents[0], 0u);
	EXPECT_EQ(poll.revents[1], (tav_pollevent_t)TAV_POLLIN);
	EXPECT_EQ(poll.revents[2], 0u);
}

TEST_F(Polling, ReportsDataThatIsAlreadyThere)
{
	for (unsigned i : {0u, 2u}) {
		Record rec(poll.topics[i], i);
		ASSERT_EQ(orb_publish(poll.topics[i], pubs[i], rec.data()), 0);
	}

	Task poller("poller", [this] { poll.run(); });
	poller.join();

	EXPECT_EQ(poll.result, 2);
	EXPECT_EQ(poll.waited, 0u);
	EXPECT_EQ(poll.revents[0], (tav_pollevent_t)TAV_POLLIN);
	EXPECT_EQ(poll.revents[1], 0u);
	EXPECT_EQ(poll.revents[2], (tav_pollevent_t)TAV_POLLIN);
}

TEST(HandleInterval, CheckReportsAtMostOneUpdatePerInterval)
{
	const orb_metadata *meta = fresh_topic();
	orb_advert_t pub = orb_advertise(meta, nullptr);
	ASSERT_NE(pub, nullptr);
	int fd = orb_subscribe(meta);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(orb_set_interval(fd, 50), 0);
	unsigned interval = 0;
	ASSERT_EQ(orb_get_interval(fd, &interval), 0);
	EXPECT_EQ(interval, 50u);

	// Publications every millisecond for 300 ms; the reader copies whenever
	// orb_check says so. The handle has never copied, so its steps count from
	// time 0: more than two intervals past it, the first copy restarts them
	// from now, whatever time the tests before this one left on the clock.
	emu::clock_advance(101000);
	Record rec(meta);
	std::vector<hrt_abstime> copies;

	for (uint32_t i = 0; i < 300; i++) {
		rec.set(i);
		ASSERT_EQ(orb_publish(meta, pub, rec.data()), 0);
		bool updated = false;
		ASSERT_EQ(orb_check(fd, &updated), 0);

		if (updated) {
			Record got(meta);
			ASSERT_EQ(orb_copy(meta, fd, got.data()), 0);
			EXPECT_EQ(got.value(), i);
			copies.push_back(hrt_absolute_time());
		}

		emu::clock_advance(1000);
	}

	ASSERT_EQ(copies.size(), 6u);

	for (size_t i = 1; i < copies.size(); i++) {
		EXPECT_EQ(copies[i] - copies[i - 1], 50000u) << i;
	}

	orb_unsubscribe(fd);
}

TEST(HandleInterval, PollWakesNoMoreOftenThanTheInterval)
{
	const orb_metadata *meta = fresh_topic();
	orb_advert_t pub = orb_advertise(meta, nullptr);
	ASSERT_NE(pub, nullptr);
	emu::clock_advance(100000);

	std::vector<hrt_abstime> wakes;
	std::atomic<bool> done{false};
	Task poller("poller", [&] {
		int fd = orb_subscribe(meta);
		orb_set_interval(fd, 50);
		tav_pollfd_struct_t fds{};
		fds.fd = fd;
		fds.events = TAV_POLLIN;

		while (!done) {
			if (tav_poll(&fds, 1, 20) > 0) {
				Record got(meta);
				orb_copy(meta, fd, got.data());
				wakes.push_back(hrt_absolute_time());
			}
		}

		orb_unsubscribe(fd);
	});

	Record rec(meta);

	for (int i = 0; i < 200; i++) {
		emu::clock_advance(1000);
		ASSERT_EQ(orb_publish(meta, pub, rec.data()), 0);
	}

	// The poller sees `done` at its next time-out.
	done = true;
	emu::clock_advance(30000);
	poller.join();

	ASSERT_EQ(wakes.size(), 4u);

	for (size_t i = 1; i < wakes.size(); i++) {
		EXPECT_EQ(wakes[i] - wakes[i - 1], 50000u) << i;
	}
}

} // namespace

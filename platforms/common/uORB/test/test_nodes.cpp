// Topic nodes and the device master: paths, instances, queue lengths, the
// ring and its generations, and publications from interrupt context.

#include "bus_environment.h"

#include <nuttx/arch.h>
#include <uORB/Subscription.hpp>
#include <uORB/uORBDeviceMaster.hpp>
#include <uORB/uORBDeviceNode.hpp>
#include <uORB/uORBManager.hpp>
#include <uORB/uORBUtils.hpp>
#include <uORB/topics/orb_test.h>
#include <tav_test/stdout_capture.h>

#include <cerrno>
#include <string>

using bus_test::Record;
using bus_test::fresh_topic;

namespace
{

TEST(Nodes, PathIsObjTopicInstance)
{
	const orb_metadata *meta = fresh_topic();
	int instance = 0;
	Record rec(meta, 1);
	ASSERT_NE(orb_advertise_multi(meta, rec.data(), &instance), nullptr);
	ASSERT_NE(orb_advertise_multi(meta, rec.data(), &instance), nullptr);
	EXPECT_EQ(instance, 1);

	// The second advertiser got instance 1, so its path ends in the digit 1. The file is opened
	// after the publication and still reads that record.
	const std::string path = std::string("/obj/") + meta->o_name + "1";
	int fd = tav_open(path.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0) << path;
	Record got(meta);
	EXPECT_EQ(tav_read(fd, got.data(), meta->o_size), (ssize_t)meta->o_size);
	EXPECT_EQ(got.value(), 1u);

	// Only whole records are read.
	errno = 0;
	EXPECT_EQ(tav_read(fd, got.data(), meta->o_size - 1), -1);
	EXPECT_EQ(errno, EIO);
	tav_close(fd);
}

TEST(Nodes, OverlongPathIsRefused)
{
	const std::string name(58, 'x');  // "/obj/" + 58 + one digit = 64 characters
	// The metadata keeps only the pointer from c_str(), so the string must outlive it.
	const orb_metadata meta{name.c_str(), 16, 16, "", 0};
	char path[uORB::orb_maxpath];
	// No instance is passed, yet the name is refused all the same: room for the digit is counted
	// either way.
	EXPECT_EQ(uORB::node_mkpath(path, &meta), -ENAMETOOLONG);

	// One character less: 5 + 57 + 1 = 63 characters, or 64 bytes with the terminating null.
	const std::string fits(57, 'x');
	const orb_metadata ok{fits.c_str(), 16, 16, "", 0};
	int instance = 3;
	EXPECT_EQ(uORB::node_mkpath(path, &ok, &instance), 0);
	EXPECT_EQ(std::string(path), "/obj/" + fits + "3");
}

TEST(Nodes, SingleInstanceAdvertisersShareInstanceZero)
{
	const orb_metadata *meta = fresh_topic();
	// Null data advertises the topic without publishing a record.
	orb_advert_t a = orb_advertise(meta, nullptr);
	orb_advert_t b = orb_advertise(meta, nullptr);
	ASSERT_NE(a, nullptr);
	// Equal handles mean that both advertisers write to one node, which is why the group count
	// stays at 1.
	EXPECT_EQ(a, b);
	EXPECT_EQ(orb_group_count(meta), 1);
}

TEST(Nodes, MultiInstanceAdvertisersTakeInstancesUpToTheLimit)
{
	const orb_metadata *meta = fresh_topic();
	orb_advert_t handles[ORB_MULTI_MAX_INSTANCES];

	for (int i = 0; i < ORB_MULTI_MAX_INSTANCES; i++) {
		int instance = 0;
		// Each call takes the next free instance and reports it through the pointer.
		handles[i] = orb_advertise_multi(meta, nullptr, &instance);
		ASSERT_NE(handles[i], nullptr);
		EXPECT_EQ(instance, i);
	}

	EXPECT_EQ(orb_group_count(meta), ORB_MULTI_MAX_INSTANCES);

	// The capture has to exist before the failing call, or the message would be printed without
	// being recorded.
	tav_test::StdoutCapture out;
	int instance = 0;
	EXPECT_EQ(orb_advertise_multi(meta, nullptr, &instance), nullptr);
	EXPECT_NE(out.text().find(std::string(meta->o_name) + " advertise failed"), std::string::npos);

	// A requested instance beyond the last one is refused at once.
	uORB::DeviceMaster *master = uORB::Manager::get_instance()->get_device_master();
	// Instances run from 0, so the limit itself is the first index out of range. The master
	// returns the error code, where the handle interface above returned a null handle.
	int beyond = ORB_MULTI_MAX_INSTANCES;
	EXPECT_EQ(master->advertise(meta, true, &beyond), -ENOMEM);
}

TEST(Nodes, AdvertiserClaimsTheNodeOfEarlierSubscribers)
{
	const orb_metadata *meta = fresh_topic();
	int sub = orb_subscribe_multi(meta, 0);
	ASSERT_GE(sub, 0);

	// The subscriber made a node, but nobody advertises it.
	EXPECT_EQ(orb_exists(meta, 0), -1);
	EXPECT_TRUE(uORB::Manager::orb_device_node_exists(static_cast<ORB_ID>(meta->o_id), 0));

	int instance = 0;
	Record rec(meta, 42);
	// The node exists but is unadvertised, so the advertiser takes it over as instance 0 instead
	// of making instance 1. The handle opened earlier is thereby bound to the node that now gets
	// the data.
	ASSERT_NE(orb_advertise_multi(meta, rec.data(), &instance), nullptr);
	EXPECT_EQ(instance, 0);
	EXPECT_EQ(orb_exists(meta, 0), 0);

	bool updated = false;
	EXPECT_EQ(orb_check(sub, &updated), 0);
	EXPECT_TRUE(updated);
	Record got(meta);
	EXPECT_EQ(orb_copy(meta, sub, got.data()), 0);
	EXPECT_EQ(got.value(), 42u);
	orb_unsubscribe(sub);
}

TEST(Nodes, GroupCountStopsAtTheFirstMissingInstance)
{
	const orb_metadata *meta = fresh_topic();
	int instance = 0;
	ASSERT_NE(orb_advertise_multi(meta, nullptr, &instance), nullptr);
	// The handle interface always starts at instance 0; the master can be asked for 2.
	instance = 2;
	ASSERT_EQ(uORB::Manager::get_instance()->get_device_master()->advertise(meta, true, &instance), 0);
	EXPECT_EQ(instance, 2);

	// Counting goes up from instance 0 and ends at the missing instance 1, so instance 2 isn't
	// counted although it exists.
	EXPECT_EQ(orb_group_count(meta), 1);
	EXPECT_EQ(orb_exists(meta, 2), 0);
	EXPECT_EQ(orb_exists(meta, 1), -1);
	// An index past the last instance and a null topic give the same -1 as an instance that nobody
	// advertises.
	EXPECT_EQ(orb_exists(meta, 4), -1);
	EXPECT_EQ(orb_exists(nullptr, 0), -1);
}

TEST(Nodes, QueueLengthIsRoundedAndOnlyGrowsBeforeTheFirstPublication)
{
	const orb_metadata *meta = ORB_ID(orb_test);

	struct Case {
		unsigned request;
		int result;
		uint8_t length;
	};
	// Requests round up to a power of two and stop at 128: 3 gives 4, 100 and 200 both give 128,
	// and 0 gives 1. 256 is refused and leaves the length at 1.
	const Case cases[] = {{3, 0, 4}, {100, 0, 128}, {200, 0, 128}, {0, 0, 1}, {1, 0, 1}, {255, 0, 128}, {256, -1, 1}};

	for (const Case &c : cases) {
		// Each case needs a new node, because a length never shrinks: after the 128 of an earlier
		// case, the requests for 0 and 1 would be refused.
		uORB::DeviceNode node(meta, 0, "/obj/queue_length_case");
		EXPECT_EQ(node.update_queue_size(c.request), c.result) << c.request;
		EXPECT_EQ(node.get_queue_size(), c.length) << c.request;
	}

	uORB::DeviceNode node(meta, 0, "/obj/queue_length_grow");
	EXPECT_EQ(node.update_queue_size(8), 0);
	EXPECT_EQ(node.update_queue_size(2), -1);
	// Asking again for the present length succeeds; only the smaller request before it is an
	// error.
	EXPECT_EQ(node.update_queue_size(8), 0);

	node.mark_as_advertised();
	orb_test_s rec{};
	// The first publication fixes the length, so the request for 16 fails even though it would
	// grow the queue.
	EXPECT_EQ(uORB::DeviceNode::publish(meta, &node, &rec), 0);
	EXPECT_EQ(node.update_queue_size(16), -1);
	EXPECT_EQ(node.get_queue_size(), 8);
}

TEST(Nodes, LongerQueueAfterPublicationWarnsAndKeepsTheHandle)
{
	const orb_metadata *meta = fresh_topic();
	Record rec(meta, 1);
	// Publishes a record, which fixes the queue at length 1 before the second advertiser asks for
	// 8.
	orb_advert_t first = orb_advertise(meta, rec.data());
	ASSERT_NE(first, nullptr);

	tav_test::StdoutCapture out;
	orb_advert_t second = orb_advertise_queue(meta, rec.data(), 8);
	const std::string text = out.text();
	// The refused length costs only a warning: the second advertiser still gets a usable handle to
	// the same node.
	EXPECT_EQ(second, first);
	EXPECT_NE(text.find("WARN  [uORB] orb_advertise_multi: failed to set queue size"), std::string::npos) << text;
	EXPECT_EQ(uORB::Manager::orb_get_queue_size(second), 1);
}

// Q = 4 and a reader that falls behind: it loses what the ring overwrote,
// which shows as a gap in its generations, then reads on in order.
TEST(Nodes, RingOverwriteLosesTheOldestRecords)
{
	const orb_metadata *meta = fresh_topic();
	// Advertised without data, so the ten publications below are the first ones and the
	// subscription starts at generation 0.
	orb_advert_t pub = orb_advertise_queue(meta, nullptr, 4);
	ASSERT_NE(pub, nullptr);
	uORB::Subscription sub(meta);
	ASSERT_TRUE(sub.valid());
	EXPECT_FALSE(sub.updated());

	Record rec(meta);

	for (uint32_t i = 0; i < 10; i++) {
		rec.set(i);
		ASSERT_EQ(orb_publish(meta, pub, rec.data()), 0);
	}

	Record got(meta);
	const uint32_t before = sub.get_last_generation();
	// Of the values 0 to 9 the ring still holds 6 to 9. The reader jumps to 6 and its generation
	// goes from 0 to 7, so 7 - 0 - 1 = 6 records were lost.
	ASSERT_TRUE(sub.update(got.data()));
	EXPECT_EQ(got.value(), 6u) << "the 4th newest record (generation c - 4)";
	EXPECT_EQ(sub.get_last_generation() - before - 1, 6u) << "records lost to this reader";

	for (uint32_t expected = 7; expected < 10; expected++) {
		ASSERT_TRUE(sub.update(got.data()));
		EXPECT_EQ(got.value(), expected);
	}

	// Up to date: update copies nothing; copy returns the newest again and
	// leaves the generation where it is.
	EXPECT_FALSE(sub.updated());
	EXPECT_FALSE(sub.update(got.data()));
	// 99 is never published and `got` is cleared, so reading 9 proves that copy() fetched the
	// newest record from the ring.
	rec.set(99);
	got.set(0);
	ASSERT_TRUE(sub.copy(got.data()));
	EXPECT_EQ(got.value(), 9u);
	// Reading 6 to 9 moved the generation from 7 to 10, and the extra copy() didn't move it
	// further.
	EXPECT_EQ(sub.get_last_generation(), 10u);
	EXPECT_FALSE(sub.updated());
}

TEST(Nodes, NewestRecordCountsAsNewForLateSubscribers)
{
	const orb_metadata *meta = fresh_topic();
	Record rec(meta, 1);

	// Subscribed before any publication (the handle made the node): the
	// first record is new.
	int early_fd = orb_subscribe(meta);
	ASSERT_GE(early_fd, 0);
	uORB::Subscription early(meta);
	ASSERT_TRUE(early.valid());

	orb_advert_t pub = orb_advertise(meta, rec.data());
	ASSERT_NE(pub, nullptr);
	Record got(meta);
	EXPECT_TRUE(early.update(got.data()));
	EXPECT_EQ(got.value(), 1u);

	// Subscribed after two publications: only the newest one is new.
	rec.set(2);
	ASSERT_EQ(orb_publish(meta, pub, rec.data()), 0);
	// Two records were published by now, but the subscription starts one generation back, so one
	// update() brings it up to date.
	uORB::Subscription late(meta);
	EXPECT_TRUE(late.update(got.data()));
	EXPECT_EQ(got.value(), 2u);
	EXPECT_FALSE(late.updated());
	orb_unsubscribe(early_fd);
}

TEST(Nodes, CopyBeforeAnyPublicationFails)
{
	const orb_metadata *meta = fresh_topic();
	ASSERT_NE(orb_advertise(meta, nullptr), nullptr);
	int sub = orb_subscribe(meta);
	ASSERT_GE(sub, 0);
	Record got(meta);
	// Cleared first, so an EIO left by an earlier call can't satisfy the check.
	errno = 0;
	EXPECT_EQ(orb_copy(meta, sub, got.data()), -1);
	EXPECT_EQ(errno, EIO);
	orb_unsubscribe(sub);
}

TEST(Nodes, UnadvertisedNodeReportsNothingUntilAdvertisedAgain)
{
	const orb_metadata *meta = fresh_topic();
	Record rec(meta, 5);
	orb_advert_t pub = orb_advertise(meta, rec.data());
	ASSERT_NE(pub, nullptr);
	uORB::Subscription sub(meta);
	int fd = orb_subscribe(meta);

	ASSERT_EQ(orb_unadvertise(pub), 0);
	EXPECT_EQ(orb_unadvertise(nullptr), -EINVAL);

	Record got(meta);
	// Starts as true, so the check below passes only if orb_check() writes false.
	bool updated = true;
	EXPECT_FALSE(sub.advertised());
	EXPECT_FALSE(sub.updated());
	// The record 5 was published and never read by this subscription, yet it can't be copied while
	// nobody advertises the node.
	EXPECT_FALSE(sub.copy(got.data()));
	EXPECT_EQ(orb_check(fd, &updated), 0);
	EXPECT_FALSE(updated);
	EXPECT_EQ(orb_copy(meta, fd, got.data()), -1);
	EXPECT_EQ(orb_exists(meta, 0), -1);

	// A new advertiser takes the node over; the data stayed.
	rec.set(6);
	// The same handle comes back, so `sub` and `fd` stay bound to the right node. This call also
	// publishes 6, which `sub` then reads without subscribing again.
	ASSERT_EQ(orb_advertise(meta, rec.data()), pub);
	EXPECT_TRUE(sub.update(got.data()));
	EXPECT_EQ(got.value(), 6u);
	orb_unsubscribe(fd);
}

TEST(Nodes, PublishRejectsBadArguments)
{
	const orb_metadata *meta = fresh_topic();
	const orb_metadata *other = fresh_topic();
	orb_advert_t pub = orb_advertise(meta, nullptr);
	ASSERT_NE(pub, nullptr);
	Record rec(meta);

	struct Case {
		const char *what;
		const orb_metadata *meta;
		orb_advert_t handle;
		const void *data;
		int err;
	};
	// Null arguments give EFAULT; a handle that belongs to a different topic gives EINVAL.
	const Case cases[] = {
		{"null topic", nullptr, pub, rec.data(), EFAULT},
		{"null handle", meta, nullptr, rec.data(), EFAULT},
		{"null data", meta, pub, nullptr, EFAULT},
		{"another topic's handle", other, pub, rec.data(), EINVAL},
	};

	for (const Case &c : cases) {
		// Reset for each case: the first three expect the same code, and a stale one would hide a
		// call that doesn't set it.
		errno = 0;
		EXPECT_EQ(orb_publish(c.meta, c.handle, c.data), -1) << c.what;
		EXPECT_EQ(errno, c.err) << c.what;
	}
}

TEST(Nodes, FirstPublicationFromInterruptFails)
{
	const orb_metadata *meta = fresh_topic();
	// Without data no ring is allocated yet, which is the state the first interrupt publication
	// has to meet.
	orb_advert_t pub = orb_advertise(meta, nullptr);
	ASSERT_NE(pub, nullptr);
	Record rec(meta, 1);

	// Starts at 0, so the expected -1 can only come from the interrupt having run.
	int result = 0;
	int err = 0;
	bool in_interrupt = false;
	// Saves errno right after the call, still in interrupt context, before other code can change
	// it. run_in_interrupt() advances the clock past the timer call, so the results are ready when
	// it returns.
	auto publish = [&] {
		in_interrupt = up_interrupt_context();
		errno = 0;
		result = orb_publish(meta, pub, rec.data());
		err = errno;
	};

	bus_test::run_in_interrupt(publish);
	EXPECT_TRUE(in_interrupt);
	EXPECT_EQ(result, -1);
	EXPECT_EQ(err, ENOMEM);
	// The failed publication must leave nothing behind that a new subscriber would take for a
	// record.
	EXPECT_FALSE(uORB::Subscription(meta).updated());

	// Once a task made the ring, interrupts publish too.
	ASSERT_EQ(orb_publish(meta, pub, rec.data()), 0);
	rec.set(2);
	bus_test::run_in_interrupt(publish);
	EXPECT_EQ(result, 0);

	uORB::Subscription sub(meta);
	Record got(meta);
	EXPECT_TRUE(sub.update(got.data()));
	// The task published 1 and the interrupt 2, so reading 2 shows that the interrupt's record
	// reached the ring.
	EXPECT_EQ(got.value(), 2u);
}

} // namespace

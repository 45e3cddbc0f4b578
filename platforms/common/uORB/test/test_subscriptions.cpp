// The subscription and publication objects.

#include "bus_environment.h"

#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionData.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/debug_value.h>
#include <uORB/topics/orb_test.h>
#include <uORB/topics/orb_test_large.h>
#include <uORB/topics/orb_test_medium.h>

#include <vector>

using bus_test::Record;
using bus_test::fresh_topic;

namespace
{

// Needs a topic that has no node yet; the first checks would fail if an earlier test in the
// process had created one.
TEST(Subscription, BuiltBeforeTheFirstAdvertisementSubscribesLater)
{
	uORB::Subscription sub{ORB_ID(orb_test_medium)};
	orb_test_medium_s got{};
	EXPECT_FALSE(sub.valid());
	EXPECT_FALSE(sub.advertised());
	EXPECT_FALSE(sub.updated());
	EXPECT_FALSE(sub.update(&got));
	EXPECT_FALSE(sub.copy(&got));

	uORB::Publication<orb_test_medium_s> pub{ORB_ID(orb_test_medium)};
	EXPECT_FALSE(pub.advertised());
	orb_test_medium_s rec{};
	rec.val = 11;
	// The first publish also advertises, which creates the node the subscription was missing.
	ASSERT_TRUE(pub.publish(rec));
	EXPECT_TRUE(pub.advertised());

	// The subscription attaches only now, after the record was published. It still counts as new,
	// because a node holding data hands out an initial generation one behind its current one (1 -
	// 1 = 0).
	EXPECT_TRUE(sub.updated());
	ASSERT_TRUE(sub.update(&got));
	EXPECT_EQ(got.val, 11);
	EXPECT_FALSE(sub.updated());
}

TEST(Subscription, NullTopicNeverSubscribes)
{
	uORB::Subscription sub{static_cast<const orb_metadata *>(nullptr)};
	EXPECT_EQ(sub.get_orb_id(), ORB_ID::INVALID);
	EXPECT_FALSE(sub.subscribe());
	EXPECT_FALSE(sub.updated());
}

TEST(Subscription, ChangeInstanceOnlyToAnExistingNode)
{
	const orb_metadata *meta = fresh_topic();
	// Both input and output: the search for a free instance starts here, and the instance taken is
	// written back.
	int instance = 0;
	Record rec(meta, 10);
	ASSERT_NE(orb_advertise_multi(meta, rec.data(), &instance), nullptr);
	uORB::Subscription sub(meta);
	ASSERT_TRUE(sub.valid());

	EXPECT_TRUE(sub.ChangeInstance(0));
	// Instance 1 has no node yet. The refusal must leave the subscription attached to instance 0,
	// as the next two lines check.
	EXPECT_FALSE(sub.ChangeInstance(1));
	EXPECT_EQ(sub.get_instance(), 0);
	EXPECT_TRUE(sub.valid());

	rec.set(11);
	// The search starts at 0 again, finds that instance advertised and moves on to 1.
	ASSERT_NE(orb_advertise_multi(meta, rec.data(), &instance), nullptr);
	ASSERT_EQ(instance, 1);
	EXPECT_TRUE(sub.ChangeInstance(1));
	EXPECT_EQ(sub.get_instance(), 1);
	Record got(meta);
	// The record was published before the switch, yet it is delivered as unread on the new
	// instance.
	ASSERT_TRUE(sub.update(got.data()));
	EXPECT_EQ(got.value(), 11u);
}

TEST(Subscription, MoveAssignmentTakesTopicAndInstance)
{
	const orb_metadata *meta = fresh_topic();
	Record rec(meta, 3);
	ASSERT_NE(orb_advertise(meta, rec.data()), nullptr);

	uORB::Subscription target;
	uORB::Subscription source(meta);
	target = std::move(source);
	// Only the topic and instance are carried over, not the attachment to the node, so the target
	// is not valid until its first use. The update below attaches it.
	EXPECT_FALSE(target.valid());
	EXPECT_EQ(target.get_orb_id(), source.get_orb_id());

	Record got(meta);
	ASSERT_TRUE(target.update(got.data()));
	EXPECT_EQ(got.value(), 3u);
}

// 10 ms interval, publications every millisecond: one record per 10 ms; after
// a 1 s pause the next one at once and the following one 10 ms later.
TEST(SubscriptionInterval, AcceptsOneRecordPerIntervalWithoutBurstAfterPause)
{
	const orb_metadata *meta = fresh_topic();
	// Null data advertises without publishing, so no record exists before the feed starts.
	orb_advert_t pub = orb_advertise(meta, nullptr);
	ASSERT_NE(pub, nullptr);
	uORB::SubscriptionInterval sub(meta, 10000);
	Record rec(meta);
	std::vector<hrt_abstime> accepted;

	// Publishes once per simulated millisecond and notes the time of each accepted record before
	// the clock moves on. A failed ASSERT in here leaves only the lambda, not the test.
	auto feed = [&](int count) {
		for (int i = 0; i < count; i++) {
			ASSERT_EQ(orb_publish(meta, pub, rec.data()), 0);
			Record got(meta);

			if (sub.update(got.data())) {
				accepted.push_back(hrt_absolute_time());
			}

			emu::clock_advance(1000);
		}
	};

	// Puts the clock well past one interval, so the first publication is accepted at once.
	emu::clock_advance(100000);
	feed(100);
	// 100 publications cover 0 to 99 ms, and those at 0, 10, ... 90 ms are accepted.
	ASSERT_EQ(accepted.size(), 10u);

	for (size_t i = 1; i < accepted.size(); i++) {
		EXPECT_EQ(accepted[i] - accepted[i - 1], 10000u) << i;
	}

	const hrt_abstime last = accepted.back();
	emu::clock_advance(1000000);
	// The last acceptance was at 90 ms and the feed ended at 100 ms, so the gap is 1010 ms, more
	// than the pause alone.
	const hrt_abstime resumed = hrt_absolute_time();
	feed(25);
	// 25 more publications are accepted at 0, 10 and 20 ms after the resume, giving 10 + 3.
	// Catching up on the intervals missed in the pause would give more.
	ASSERT_EQ(accepted.size(), 13u);
	EXPECT_GT(resumed - last, 1000000u);
	EXPECT_EQ(accepted[10], resumed);
	EXPECT_EQ(accepted[11], resumed + 10000);
	EXPECT_EQ(accepted[12], resumed + 20000);
}

TEST(Publication, DestructionUnadvertisesOnlySingleRecordQueues)
{
	{
		uORB::Publication<orb_test_medium_s, 1> pub{ORB_ID(orb_test_medium_multi)};
		ASSERT_TRUE(pub.publish(orb_test_medium_s{}));
		EXPECT_EQ(orb_exists(ORB_ID(orb_test_medium_multi), 0), 0);
	}
	// The node itself stays in the list; orb_exists reports -1 because it is no longer advertised.
	EXPECT_EQ(orb_exists(ORB_ID(orb_test_medium_multi), 0), -1);
	EXPECT_FALSE(uORB::Subscription{ORB_ID(orb_test_medium_multi)}.advertised());

	{
		uORB::Publication<orb_test_medium_s, 8> pub{ORB_ID(orb_test_medium_queue)};
		ASSERT_TRUE(pub.publish(orb_test_medium_s{}));
		EXPECT_EQ(uORB::Manager::orb_get_queue_size(uORB::Subscription{ORB_ID(orb_test_medium_queue)}.get_node()), 8);
	}
	// With a queue of 8 the destructor leaves the topic advertised.
	EXPECT_EQ(orb_exists(ORB_ID(orb_test_medium_queue), 0), 0);
}

TEST(Publication, PublishesAgainAfterUnadvertise)
{
	uORB::Publication<orb_test_medium_s> pub{ORB_ID(orb_test_medium_wrap_around)};
	uORB::Subscription sub{ORB_ID(orb_test_medium_wrap_around)};
	orb_test_medium_s rec{};
	rec.val = 1;
	ASSERT_TRUE(pub.publish(rec));
	ASSERT_TRUE(pub.unadvertise());
	EXPECT_FALSE(sub.advertised());

	// The next publication advertises again, so readers see it.
	rec.val = 2;
	ASSERT_TRUE(pub.publish(rec));
	orb_test_medium_s got{};
	// The record with value 1 was never copied, but a queue of one holds just the newest, so this
	// single update yields 2.
	EXPECT_TRUE(sub.update(&got));
	EXPECT_EQ(got.val, 2);
}

TEST(Publication, PublicationDataKeepsItsRecord)
{
	uORB::PublicationData<orb_test_large_s> pub{ORB_ID(orb_test_large)};
	pub.get().val = 5;
	ASSERT_TRUE(pub.update());

	// Construction already consumes the record with value 5, so the later update() can succeed
	// only through the second publication.
	uORB::SubscriptionData<orb_test_large_s> sub{ORB_ID(orb_test_large)};
	EXPECT_EQ(sub.get().val, 5) << "a new SubscriptionData copies the current record";

	orb_test_large_s next{};
	next.val = 6;
	// A byte far into the record shows that more than its leading fields is copied.
	next.junk[511] = 0xAB;
	ASSERT_TRUE(pub.update(next));
	EXPECT_EQ(pub.get().val, 6);
	ASSERT_TRUE(sub.update());
	EXPECT_EQ(sub.get().val, 6);
	EXPECT_EQ(sub.get().junk[511], 0xAB);
	EXPECT_FALSE(sub.update());
}

TEST(SubscriptionData, StartsZeroedWithoutANode)
{
	// Relies on no earlier test in the process having created a node for orb_test.
	uORB::SubscriptionData<orb_test_s> sub{ORB_ID(orb_test)};
	EXPECT_FALSE(sub.valid());
	EXPECT_EQ(sub.get().val, 0);
	EXPECT_EQ(sub.get().timestamp, 0u);
	EXPECT_FALSE(sub.update());
}

TEST(PublicationMulti, TakesTheFirstFreeInstances)
{
	uORB::SubscriptionMultiArray<orb_test_s> subs{ORB_ID::orb_multitest};
	EXPECT_EQ(subs.advertised_count(), 0);

	uORB::PublicationMulti<orb_test_s> first{ORB_ID(orb_multitest)};
	uORB::PublicationMulti<orb_test_s> second{ORB_ID(orb_multitest)};
	// An instance is taken at the first publication, not at construction, so the order of the
	// publish calls decides who gets 0 and who gets 1.
	EXPECT_EQ(first.get_instance(), -1);
	orb_test_s rec{};
	rec.val = 100;
	ASSERT_TRUE(first.publish(rec));
	rec.val = 101;
	ASSERT_TRUE(second.publish(rec));
	EXPECT_EQ(first.get_instance(), 0);
	EXPECT_EQ(second.get_instance(), 1);

	EXPECT_EQ(subs.advertised_count(), 2);

	for (int i = 0; i < 2; i++) {
		orb_test_s got{};
		ASSERT_TRUE(subs[i].update(&got)) << i;
		EXPECT_EQ(got.val, 100 + i);
		EXPECT_EQ(subs[i].get_instance(), i);
	}

	// The loop has consumed the one record of each instance.
	EXPECT_FALSE(subs.updated());
}

TEST(Publication, AsksForItsQueueLength)
{
	uORB::Publication<debug_value_s, 4> queued{ORB_ID(debug_value)};
	// Advertising without a record is enough to create the node, and with it the queue length the
	// publication asked for.
	ASSERT_TRUE(queued.advertise());
	uORB::Subscription sub{ORB_ID(debug_value)};
	ASSERT_TRUE(sub.valid());
	EXPECT_EQ(uORB::Manager::orb_get_queue_size(sub.get_node()), 4);
}

} // namespace

// Publication-time callbacks, and blocking subscriptions woken by them.

#include "bus_environment.h"

#include <uORB/Publication.hpp>
#include <uORB/SubscriptionBlocking.hpp>
#include <uORB/SubscriptionCallback.hpp>
#include <uORB/topics/debug_key_value.h>
#include <uORB/topics/debug_vect.h>
#include <uORB/uORBManager.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

using bus_test::Record;
using bus_test::Task;
using bus_test::fresh_topic;

namespace
{

// Counts its calls.
class CountingCallback : public uORB::SubscriptionCallback
{
public:
	using SubscriptionCallback::SubscriptionCallback;

	// A callback linked into a node's list twice would run without end
	// (the list loops): far more calls than any test publishes end the
	// program at once instead of hanging it.
	void call() override
	{
		// The pre-increment returns the new count, so 1000 calls pass and the 1001st prints its
		// message and aborts.
		if (++calls > 1000) {
			fprintf(stderr, "callback called %d times: the node's list loops\n", calls.load());
			abort();
		}
	}

	// The node the subscription is bound to, once registered.
	void *node() { return _subscription.get_node(); }

	// Starts at zero for each object, so the tests below compare absolute counts instead of
	// differences.
	std::atomic<int> calls{0};
};

TEST(Callback, RegisteredBeforeAnyPublisherRunsAtEveryPublication)
{
	const orb_metadata *meta = fresh_topic();
	CountingCallback cb(meta);
	ASSERT_TRUE(cb.registerCallback());
	EXPECT_TRUE(cb.registered());
	EXPECT_TRUE(cb.registerCallback()) << "registering twice is harmless";
	// The node itself keeps one entry per callback, however often it is added.
	ASSERT_NE(cb.node(), nullptr);
	// Hands the node and the callback straight to the manager, past the object's own registered
	// state. A second list entry would show below as extra calls or as the looping list that
	// call() aborts on.
	EXPECT_TRUE(uORB::Manager::register_callback(cb.node(), &cb));

	// The registration made the node, unadvertised.
	EXPECT_EQ(orb_exists(meta, 0), -1);
	EXPECT_TRUE(uORB::Manager::orb_device_node_exists(static_cast<ORB_ID>(meta->o_id), 0));

	Record rec(meta, 1);
	// Advertising with a record also publishes it. This is the first of the two calls expected
	// below, the orb_publish() after it the second.
	orb_advert_t pub = orb_advertise(meta, rec.data());
	ASSERT_NE(pub, nullptr);
	ASSERT_EQ(orb_publish(meta, pub, rec.data()), 0);
	EXPECT_EQ(cb.calls.load(), 2) << "one call per publication, registered once";
	// The callback only counts and copies nothing, so the record is still unread for this
	// subscription.
	EXPECT_TRUE(cb.updated());

	cb.unregisterCallback();
	EXPECT_FALSE(cb.registered());
	ASSERT_EQ(orb_publish(meta, pub, rec.data()), 0);
	EXPECT_EQ(cb.calls.load(), 2);
}

TEST(Callback, CallbacksRunInRegistrationOrder)
{
	const orb_metadata *meta = fresh_topic();
	std::vector<int> order;

	// Holds a reference to the test's vector. The vector is declared before the callbacks and so
	// is destroyed after them.
	struct Ordered : uORB::SubscriptionCallback {
		Ordered(const orb_metadata *m, std::vector<int> &o, int id) : SubscriptionCallback(m), out(o), n(id) {}
		void call() override { out.push_back(n); }
		std::vector<int> &out;
		int n;
	};

	Ordered a(meta, order, 1), b(meta, order, 2), c(meta, order, 3);
	// Registered as b, a, c, which differs from the order of construction. The expected 2, 1, 3
	// therefore can't come from construction order (1, 2, 3) or from a list run backwards (3, 1,
	// 2).
	ASSERT_TRUE(b.registerCallback());
	ASSERT_TRUE(a.registerCallback());
	ASSERT_TRUE(c.registerCallback());

	Record rec(meta);
	ASSERT_NE(orb_advertise(meta, rec.data()), nullptr);
	EXPECT_EQ(order, (std::vector<int> {2, 1, 3}));
}

TEST(Callback, ChangeInstanceKeepsTheRegistration)
{
	const orb_metadata *meta = fresh_topic();
	int instance = 0;
	Record rec(meta);
	// Both advertisers publish here, before the callback is registered, so these two records don't
	// count in cb.calls.
	orb_advert_t pub0 = orb_advertise_multi(meta, rec.data(), &instance);
	orb_advert_t pub1 = orb_advertise_multi(meta, rec.data(), &instance);
	ASSERT_NE(pub0, nullptr);
	ASSERT_NE(pub1, nullptr);

	CountingCallback cb(meta);
	ASSERT_TRUE(cb.registerCallback());
	// Only instances 0 and 1 exist. A failed change must not cost the subscription the
	// registration it already has.
	EXPECT_FALSE(cb.ChangeInstance(3));
	EXPECT_TRUE(cb.registered());

	ASSERT_TRUE(cb.ChangeInstance(1));
	EXPECT_TRUE(cb.registered());
	// No call for instance 0 shows that the move took the callback off the old node and didn't
	// merely add it to the new one.
	ASSERT_EQ(orb_publish(meta, pub0, rec.data()), 0);
	EXPECT_EQ(cb.calls.load(), 0);
	ASSERT_EQ(orb_publish(meta, pub1, rec.data()), 0);
	EXPECT_EQ(cb.calls.load(), 1);
}

TEST(Callback, DestroyedCallbackIsNoLongerCalled)
{
	const orb_metadata *meta = fresh_topic();
	Record rec(meta);
	orb_advert_t pub = orb_advertise(meta, rec.data());
	CountingCallback kept(meta);
	ASSERT_TRUE(kept.registerCallback());
	{
		// Nothing unregisters this one by hand: its destructor has to unlink it at the end of the
		// block. The callback that stays on the same list shows that the rest of the list still
		// works.
		CountingCallback gone(meta);
		ASSERT_TRUE(gone.registerCallback());
	}
	ASSERT_EQ(orb_publish(meta, pub, rec.data()), 0);
	EXPECT_EQ(kept.calls.load(), 1);
}

// A task sleeps in updatedBlocking() until a publication wakes it.
TEST(SubscriptionBlocking, PublicationWakesTheWaitingTask)
{
	uORB::Publication<debug_vect_s> pub{ORB_ID(debug_vect)};
	ASSERT_TRUE(pub.advertise());

	// The task writes these through references. `waiter` is declared after them, so its destructor
	// joins the task before they go, even when an ASSERT leaves the test early.
	bool woken = false;
	float x = 0.f;
	hrt_abstime waited = 0;
	Task waiter("waiter", [&] {
		uORB::SubscriptionBlocking<debug_vect_s> sub{ORB_ID(debug_vect)};
		const hrt_abstime start = hrt_absolute_time();
		woken = sub.updatedBlocking(1000000);
		waited = hrt_absolute_time() - start;
		debug_vect_s got{};

		if (woken && sub.update(&got)) {
			x = got.x;
		}
	});
	ASSERT_TRUE(waiter.started());

	// Only this call moves the clock, so the wait measures exactly 30000 us, well short of the 1 s
	// time-out. The record is published after the advance, without a further step of time.
	emu::clock_advance(30000);
	debug_vect_s rec{};
	rec.x = 2.5f;
	ASSERT_TRUE(pub.publish(rec));
	waiter.join();

	EXPECT_TRUE(woken);
	EXPECT_EQ(waited, 30000u);
	EXPECT_EQ(x, 2.5f);
}

TEST(SubscriptionBlocking, TimesOutWithoutPublisher)
{
	// Starts as true, the opposite of the expected value, so a task that never ran can't pass the
	// check.
	bool result = true;
	hrt_abstime waited = 0;
	Task waiter("waiter", [&] {
		uORB::SubscriptionBlocking<debug_key_value_s> sub{ORB_ID(debug_key_value)};
		const hrt_abstime start = hrt_absolute_time();
		result = sub.updatedBlocking(100000);
		waited = hrt_absolute_time() - start;
	});
	ASSERT_TRUE(waiter.started());
	// Advances well past the 100 ms time-out. A measured wait of 100000 us instead of 300000 shows
	// that the task wakes at its deadline, not at the end of the advance.
	emu::clock_advance(300000);
	waiter.join();

	EXPECT_FALSE(result);
	EXPECT_EQ(waited, 100000u);
}

} // namespace

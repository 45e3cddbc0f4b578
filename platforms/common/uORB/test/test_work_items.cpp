// A publication queues a work item through its callback subscription; the
// item then runs on its queue's thread and copies the data.

#include "bus_environment.h"

#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>

#include <vector>

using bus_test::Record;
using bus_test::fresh_topic;

namespace
{

// Copies every new record when it runs.
class ReaderItem : public tav::WorkItem
{
public:
	explicit ReaderItem(const orb_metadata *meta) :
		WorkItem("uorb_test_reader", tav::wq_configurations::hp_default),
		sub(this, meta),
		_meta(meta)
	{}

	~ReaderItem() override { Deinit(); }

	void Run() override
	{
		runs++;
		Record got(_meta);

		while (sub.update(got.data())) {
			values.push_back(got.value());
		}
	}

	uORB::SubscriptionCallbackWorkItem sub;
	int runs{0};
	std::vector<uint32_t> values;

private:
	const orb_metadata *_meta;
};

class CallbackWorkItem : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { tav::WorkQueueManagerStart(); }

	// Publishes, then lets the queue thread run whatever became due.
	static void publish(const orb_metadata *meta, orb_advert_t pub, uint32_t value)
	{
		Record rec(meta, value);
		ASSERT_EQ(orb_publish(meta, pub, rec.data()), 0);
		emu::clock_settle();
	}
};

TEST_F(CallbackWorkItem, RegisteredBeforeThePublisherIsQueuedAtItsFirstPublication)
{
	const orb_metadata *meta = fresh_topic();
	ReaderItem item(meta);
	ASSERT_TRUE(item.sub.registerCallback());

	orb_advert_t pub = orb_advertise(meta, nullptr);
	ASSERT_NE(pub, nullptr);
	emu::clock_settle();
	EXPECT_EQ(item.runs, 0) << "advertising alone queues nothing";

	publish(meta, pub, 5);
	EXPECT_EQ(item.runs, 1);
	EXPECT_EQ(item.values, (std::vector<uint32_t> {5}));

	publish(meta, pub, 6);
	EXPECT_EQ(item.runs, 2);
	EXPECT_EQ(item.values, (std::vector<uint32_t> {5, 6}));
}

TEST_F(CallbackWorkItem, RequiredUpdatesQueueOnEveryFourthPublication)
{
	const orb_metadata *meta = fresh_topic();
	orb_advert_t pub = orb_advertise_queue(meta, nullptr, 4);
	ASSERT_NE(pub, nullptr);
	ReaderItem item(meta);
	item.sub.set_required_updates(4);
	ASSERT_TRUE(item.sub.registerCallback());

	for (uint32_t i = 0; i < 12; i++) {
		publish(meta, pub, i);
		EXPECT_EQ(item.runs, static_cast<int>((i + 1) / 4)) << i;
	}

	// Each run read the four records it was queued for.
	std::vector<uint32_t> expected;

	for (uint32_t i = 0; i < 12; i++) {
		expected.push_back(i);
	}

	EXPECT_EQ(item.values, expected);
}

} // namespace

#pragma once

// A callback subscription that queues a work item when its topic instance
// is published; the item's Run() then copies the data itself. Optionally it
// waits until a number of publications are unread before queueing.

#include <tav_platform_common/tav_work_queue/WorkItem.hpp>

#include "SubscriptionCallback.hpp"
#include "uORBManager.hpp"

namespace uORB
{

class SubscriptionCallbackWorkItem : public SubscriptionCallback
{
public:
	SubscriptionCallbackWorkItem(tav::WorkItem *work_item, const struct orb_metadata *meta, uint8_t instance = 0) :
		SubscriptionCallback(meta, 0, instance),
		_work_item(work_item)
	{}

	~SubscriptionCallbackWorkItem() override
	{
		// No publisher may call into this object while it is destroyed.
		unregisterCallback();
	}

	// Runs in the publisher's context with interrupts masked.
	void call() override
	{
		const uint8_t required = __atomic_load_n(&_required_updates, __ATOMIC_RELAXED);

		if (required > 0) {
			void *node = _subscription.get_node();
			const uint32_t unread = (node != nullptr && Manager::is_advertised(node))
						? Manager::updates_available(node, _subscription.get_last_generation()) : 0;

			if (unread < required) {
				return;
			}
		}

		if (updated()) {
			_work_item->ScheduleNow();
		}
	}

	// Queue the item only once this many publications are unread (0: every one).
	// Publishers read it in their context: it changes atomically.
	void set_required_updates(uint8_t required_updates)
	{
		__atomic_store_n(&_required_updates, required_updates, __ATOMIC_RELAXED);
	}

private:
	tav::WorkItem *const _work_item;
	uint8_t _required_updates{0};
};

} // namespace uORB

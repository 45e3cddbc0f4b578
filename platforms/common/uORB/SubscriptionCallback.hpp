#pragma once

// A subscription whose call() runs in the publisher's context at every
// publication of its topic instance (interrupts masked: call() must not
// block, allocate or log). Registration works before the topic's first
// advertisement: it creates the node.

#include <containers/List.hpp>

#include "SubscriptionInterval.hpp"

namespace uORB
{

class SubscriptionCallback : public SubscriptionInterval, public ListNode<SubscriptionCallback *>
{
public:
	explicit SubscriptionCallback(const struct orb_metadata *meta, uint32_t interval_us = 0, uint8_t instance = 0) :
		SubscriptionInterval(meta, interval_us, instance)
	{}

	virtual ~SubscriptionCallback()
	{
		unregisterCallback();
		_subscription.unsubscribe();
	}

	// Registers with the node (creating it when needed); true once registered.
	bool registerCallback();
	void unregisterCallback();

	// Moves to another instance (only if a node exists for it), registered
	// there when it was registered here.
	bool ChangeInstance(uint8_t instance);

	bool registered() const { return _registered; }

	// Runs at every publication, in the publisher's context with interrupts masked.
	virtual void call() = 0;

protected:
	bool _registered{false};
};

} // namespace uORB

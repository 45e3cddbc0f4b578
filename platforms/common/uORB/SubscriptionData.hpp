#pragma once

// A subscription that keeps the last record it copied.

#include "Subscription.hpp"

namespace uORB
{

template<typename T>
class SubscriptionData : public Subscription
{
public:
	// Starts with a zeroed record, or the current one if a node exists.
	explicit SubscriptionData(const struct orb_metadata *meta, uint8_t instance = 0) :
		Subscription(meta, instance)
	{
		copy(&_data);
	}

	explicit SubscriptionData(ORB_ID id, uint8_t instance = 0) :
		Subscription(id, instance)
	{
		copy(&_data);
	}

	// Copies only if there is a new record.
	bool update() { return Subscription::update(&_data); }

	const T &get() const { return _data; }

private:
	T _data{};
};

} // namespace uORB

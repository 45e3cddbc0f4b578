#pragma once

// Subscriptions to instances 0..N-1 of one topic, instance i at index i.

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "Subscription.hpp"

namespace uORB
{

template<typename T, uint8_t N = ORB_MULTI_MAX_INSTANCES>
class SubscriptionMultiArray
{
public:
	static_assert(N > 0 && N <= ORB_MULTI_MAX_INSTANCES, "a topic has at most 4 instances");

	explicit SubscriptionMultiArray(ORB_ID id) :
		SubscriptionMultiArray(id, std::make_index_sequence<N> {})
	{}

	Subscription &operator[](int i) { return _subscriptions[i]; }
	const Subscription &operator[](int i) const { return _subscriptions[i]; }

	Subscription *begin() { return _subscriptions; }
	Subscription *end() { return _subscriptions + N; }

	static constexpr uint8_t size() { return N; }

	// Number of instances whose node is advertised.
	int advertised_count()
	{
		int count = 0;

		for (Subscription &s : _subscriptions) {
			if (s.advertised()) {
				count++;
			}
		}

		return count;
	}

	// Whether any instance has a new record.
	bool updated()
	{
		for (Subscription &s : _subscriptions) {
			if (s.updated()) {
				return true;
			}
		}

		return false;
	}

private:
	template<size_t... I>
	SubscriptionMultiArray(ORB_ID id, std::index_sequence<I...>) :
		_subscriptions{Subscription{id, static_cast<uint8_t>(I)}...}
	{}

	// Destroyed in reverse order, as any array.
	Subscription _subscriptions[N];
};

} // namespace uORB

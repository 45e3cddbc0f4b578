#pragma once

// A subscription that accepts at most one record per interval. The time of
// the last accepted copy advances by whole intervals, so a faster publisher
// is read at a steady rate equal to the interval; a copy more than an
// interval late (after a pause) restarts from its own time, so no burst
// follows the pause.

#include <stdint.h>

#include <drivers/drv_hrt.h>

#include "Subscription.hpp"

namespace uORB
{

class SubscriptionInterval
{
public:
	explicit SubscriptionInterval(const struct orb_metadata *meta, uint32_t interval_us = 0, uint8_t instance = 0) :
		_subscription{meta, instance},
		_interval_us(interval_us)
	{}

	explicit SubscriptionInterval(ORB_ID id, uint32_t interval_us = 0, uint8_t instance = 0) :
		_subscription{id, instance},
		_interval_us(interval_us)
	{}

	SubscriptionInterval() : _subscription{static_cast<const struct orb_metadata *>(nullptr)} {}

	SubscriptionInterval(const SubscriptionInterval &) = delete;
	SubscriptionInterval &operator=(const SubscriptionInterval &) = delete;

	bool subscribe() { return _subscription.subscribe(); }
	void unsubscribe() { _subscription.unsubscribe(); }

	bool valid() const { return _subscription.valid(); }
	bool advertised() { return _subscription.advertised(); }

	// False while less than the interval has passed since the last accepted copy.
	bool updated();

	// updated(), then copy().
	bool update(void *dst);

	// Copies (the newest again when up to date) and moves the interval time.
	bool copy(void *dst);

	bool ChangeInstance(uint8_t instance) { return _subscription.ChangeInstance(instance); }

	uint8_t get_instance() const { return _subscription.get_instance(); }
	uint32_t get_last_generation() const { return _subscription.get_last_generation(); }
	ORB_ID get_orb_id() const { return _subscription.get_orb_id(); }
	orb_id_t get_topic() const { return _subscription.get_topic(); }
	hrt_abstime last_update() const { return _last_update; }

	uint32_t get_interval_us() const { return _interval_us; }
	void set_interval_us(uint32_t interval) { _interval_us = interval; }
	void set_interval_ms(uint32_t interval) { _interval_us = interval * 1000; }

protected:
	Subscription _subscription;
	hrt_abstime _last_update{0};  // time of the last accepted copy
	uint32_t _interval_us{0};     // minimum spacing, 0 = none
};

} // namespace uORB

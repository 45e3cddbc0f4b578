#include "SubscriptionInterval.hpp"

namespace uORB
{

bool SubscriptionInterval::updated()
{
	if (!advertised()) {
		return false;
	}

	if (_interval_us != 0 && hrt_elapsed_time(&_last_update) < _interval_us) {
		return false;
	}

	return _subscription.updated();
}

bool SubscriptionInterval::update(void *dst)
{
	return updated() && copy(dst);
}

bool SubscriptionInterval::copy(void *dst)
{
	if (!_subscription.copy(dst)) {
		return false;
	}

	// The next accepted time steps by one interval, so a faster publisher is
	// read at a steady rate; a copy more than an interval late (after a
	// pause) restarts the steps from now, so no burst follows.
	const hrt_abstime now = hrt_absolute_time();
	const hrt_abstime earliest = (now > _interval_us) ? now - _interval_us : 0;
	hrt_abstime next = _last_update + _interval_us;

	if (next < earliest || next > now) {
		next = now;
	}

	_last_update = next;
	return true;
}

} // namespace uORB

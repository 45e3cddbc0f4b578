/*
 * Ties a callback to its topic's node, creating the node if needed, and carries the registration
 * along when the instance changes.
 */
#include "SubscriptionCallback.hpp"

#include "uORBManager.hpp"

namespace uORB
{

bool SubscriptionCallback::registerCallback()
{
	if (_registered) {
		return true;
	}

	if (_subscription.subscribe()) {
		_registered = Manager::register_callback(_subscription.get_node(), this);

	} else if (Manager::get_instance() != nullptr) {
		// No node yet: a file-handle subscription creates it.
		const orb_id_t topic = get_topic();
		const int fd = (topic != nullptr) ? orb_subscribe_multi(topic, get_instance()) : -1;

		if (fd >= 0) {
			if (_subscription.subscribe()) {
				_registered = Manager::register_callback(_subscription.get_node(), this);
			}

			// The descriptor served only to create the node; the callback is registered through
			// _subscription's own node.
			orb_unsubscribe(fd);
		}
	}

	return _registered;
}

void SubscriptionCallback::unregisterCallback()
{
	if (_subscription.get_node() != nullptr) {
		Manager::unregister_callback(_subscription.get_node(), this);
	}

	_registered = false;
}

bool SubscriptionCallback::ChangeInstance(uint8_t instance)
{
	if (instance == get_instance()) {
		return true;
	}

	const bool was_registered = _registered;

	// Must precede the move: unregisterCallback() finds the node through _subscription, which then
	// lets go of it.
	if (was_registered) {
		unregisterCallback();
	}

	const bool changed = _subscription.ChangeInstance(instance);

	// Also runs after a failed move, restoring the callback on the old instance.
	if (was_registered) {
		registerCallback();
	}

	return changed;
}

} // namespace uORB

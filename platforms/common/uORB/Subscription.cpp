/*
 * Binds a reader to the node of its topic and instance through the Manager, and releases it again.
 * The node pointer and the expected generation are set and cleared together.
 */
#include "Subscription.hpp"

#include "uORBManager.hpp"

namespace uORB
{

Subscription &Subscription::operator=(Subscription &&other)
{
	// Self-assignment must not drop the node. The source keeps its own subscription.
	if (this != &other) {
		unsubscribe();
		_orb_id = other._orb_id;
		_instance = other._instance;
	}

	return *this;
}

bool Subscription::subscribe_node()
{
	if (_orb_id == ORB_ID::INVALID || Manager::get_instance() == nullptr) {
		return false;
	}

	uint32_t initial_generation = 0;
	void *node = Manager::orb_add_internal_subscriber(_orb_id, _instance, &initial_generation);

	if (node == nullptr) {
		return false;
	}

	_node = node;
	_last_generation = initial_generation;
	return true;
}

void Subscription::unsubscribe()
{
	if (_node != nullptr) {
		Manager::orb_remove_internal_subscriber(_node);
	}

	_node = nullptr;
	_last_generation = 0;
}

bool Subscription::ChangeInstance(uint8_t instance)
{
	if (instance == _instance) {
		return true;
	}

	// Checked before unsubscribing, so a failed move leaves the current subscription intact.
	if (!Manager::orb_device_node_exists(_orb_id, instance)) {
		return false;
	}

	unsubscribe();
	_instance = instance;
	subscribe();
	return true;
}

} // namespace uORB

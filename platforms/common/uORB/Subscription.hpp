#pragma once

// A reader of one topic instance: polls for and copies new records. The
// object subscribes lazily (at construction and on every use until a node
// exists), so readers and writers can start in any order. It belongs to one
// reader and is not shared between threads.

#include <stdint.h>

#include <uORB/topics/uORBTopics.hpp>

#include "uORB.h"
#include "uORBDeviceNode.hpp"

namespace uORB
{

class Subscription
{
public:
	Subscription() = default;

	// A null topic gives a subscription that never subscribes.
	explicit Subscription(const struct orb_metadata *meta, uint8_t instance = 0) :
		_orb_id((meta == nullptr) ? ORB_ID::INVALID : static_cast<ORB_ID>(meta->o_id)),
		_instance(instance)
	{
		subscribe();
	}

	explicit Subscription(ORB_ID id, uint8_t instance = 0) :
		_orb_id(id),
		_instance(instance)
	{
		subscribe();
	}

	~Subscription() { unsubscribe(); }

	Subscription(const Subscription &) = delete;
	Subscription &operator=(const Subscription &) = delete;

	// Takes the other's topic and instance; subscribes again on the next use.
	Subscription &operator=(Subscription &&other);

	// True when subscribed (now or before). A subscription never creates a node.
	bool subscribe() { return _node != nullptr || subscribe_node(); }
	void unsubscribe();

	bool valid() const { return _node != nullptr; }

	// The node's advertised flag; false without a node.
	bool advertised() { return subscribe() && records()->is_advertised(); }

	// Whether a record this reader has not copied was published.
	bool updated() { return advertised() && records()->get_generation() != get_last_generation(); }

	// Copies the next record only if there is a new one.
	bool update(void *dst) { return subscribe() && records()->copy(dst, _last_generation, true); }

	// Copies the next record, or the newest again when up to date.
	bool copy(void *dst) { return subscribe() && records()->copy(dst, _last_generation, false); }

	// Moves to another instance, only if a node exists for it.
	bool ChangeInstance(uint8_t instance);

	uint8_t get_instance() const { return _instance; }
	// Publishers' callbacks read it while the owner copies.
	uint32_t get_last_generation() const { return __atomic_load_n(&_last_generation, __ATOMIC_RELAXED); }
	ORB_ID get_orb_id() const { return _orb_id; }
	orb_id_t get_topic() const { return get_orb_meta(_orb_id); }

	// The node once subscribed, else null.
	void *get_node() const { return _node; }

protected:
	// Looks for the node and subscribes to it: true when found.
	bool subscribe_node();
	NodeRecords *records() const { return static_cast<DeviceNode *>(_node); }

	void *_node{nullptr};
	uint32_t _last_generation{0};  // the next generation this reader expects
	ORB_ID _orb_id{ORB_ID::INVALID};
	uint8_t _instance{0};
};

} // namespace uORB

#pragma once

// The list of topic nodes, sorted by path, and per instance a bit per topic
// saying whether a node exists. The bits are set once and never cleared, so
// the existence test of every subscription is a lock-free load.

#include <semaphore.h>
#include <stdint.h>

#include <containers/IntrusiveSortedList.hpp>
#include <tav_platform_common/atomic_bitset.h>

#include <uORB/topics/uORBTopics.hpp>

#include "uORB.h"

namespace uORB
{

class DeviceNode;

class DeviceMaster
{
public:
	DeviceMaster();
	~DeviceMaster();

	DeviceMaster(const DeviceMaster &) = delete;
	DeviceMaster &operator=(const DeviceMaster &) = delete;

	// Creates or claims a node. With an instance pointer, tries from
	// *instance up to the last instance and reports the one taken; without,
	// instance 0 only. 0, -ENAMETOOLONG, or -ENOMEM when no instance is left.
	int advertise(const struct orb_metadata *meta, bool is_advertiser, int *instance);

	// The node of (topic, instance), or null.
	DeviceNode *getDeviceNode(const struct orb_metadata *meta, uint8_t instance);

	bool deviceNodeExists(ORB_ID id, uint8_t instance) const;

private:
	DeviceNode *getDeviceNodeLocked(const struct orb_metadata *meta, uint8_t instance) const;

	void lock();
	void unlock() { sem_post(&_lock); }

	IntrusiveSortedList<DeviceNode *> _node_list;
	tav::AtomicBitset<ORB_TOPICS_COUNT> _node_exists[ORB_MULTI_MAX_INSTANCES];
	sem_t _lock;
};

} // namespace uORB

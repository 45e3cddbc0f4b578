/*
 * Creates topic nodes on demand and finds them again by topic name and instance. advertise() walks
 * the permitted instances under the lock and either claims an existing node or builds one, lists
 * it and sets its existence bit. Lookups test that bit first and take the lock only when it is
 * set, so asking for a missing topic costs no waiting.
 */
#include "uORBDeviceMaster.hpp"

#include "uORBDeviceNode.hpp"
#include "uORBUtils.hpp"

#include <errno.h>
#include <string.h>

#include <new>

namespace uORB
{

DeviceMaster::DeviceMaster()
{
	sem_init(&_lock, 0, 1);
}

DeviceMaster::~DeviceMaster()
{
	sem_destroy(&_lock);
}

void DeviceMaster::lock()
{
	while (sem_wait(&_lock) != 0) {
		// interrupted by a signal: try again
	}
}

int DeviceMaster::advertise(const struct orb_metadata *meta, bool is_advertiser, int *instance)
{
	char nodepath[orb_maxpath];
	int ret = node_mkpath(nodepath, meta, instance);

	if (ret != 0) {
		return ret;
	}

	// Without an instance pointer both bounds are 0 and the loop runs once. With *instance = 2 it
	// tries 2 and 3.
	const int first = (instance != nullptr) ? *instance : 0;
	const int last = (instance != nullptr) ? ORB_MULTI_MAX_INSTANCES - 1 : 0;

	if (first < 0 || first > ORB_MULTI_MAX_INSTANCES - 1) {
		return -ENOMEM;
	}

	lock();

	for (int i = first; i <= last; i++) {
		ret = node_mkpath(nodepath, meta, &i);

		if (ret != 0) {
			break;
		}

		if (instance != nullptr) {
			*instance = i;
		}

		// An existing node may be claimed: when nobody advertises it, by a
		// single-instance advertiser (which shares it), or by a subscriber.
		DeviceNode *existing = getDeviceNodeLocked(meta, static_cast<uint8_t>(i));

		if (existing == nullptr) {
			DeviceNode *node = new (std::nothrow) DeviceNode(meta, static_cast<uint8_t>(i), nodepath);

			if (node == nullptr) {
				unlock();
				return -ENOMEM;
			}

			ret = node->init();

			if (ret == 0) {
				if (is_advertiser) {
					// Done before the node is listed, so nobody can find it in an unadvertised
					// state.
					node->mark_as_advertised();
				}

				_node_list.add(node);
				_node_exists[i].set(meta->o_id);
				unlock();
				return 0;
			}

			// The path is taken by something else: try the next instance.
			delete node;
			continue;
		}

		// Passed over only when an advertiser with an instance pointer meets a node that is
		// already advertised; the loop then tries the next instance.
		if (!existing->is_advertised() || instance == nullptr || !is_advertiser) {
			if (is_advertiser) {
				existing->mark_as_advertised();
			}

			unlock();
			return 0;
		}
	}

	unlock();
	return (ret == -ENAMETOOLONG) ? ret : -ENOMEM;
}

bool DeviceMaster::deviceNodeExists(ORB_ID id, uint8_t instance) const
{
	if (id == ORB_ID::INVALID || instance >= ORB_MULTI_MAX_INSTANCES) {
		return false;
	}

	return _node_exists[instance][static_cast<size_t>(id)];
}

DeviceNode *DeviceMaster::getDeviceNode(const struct orb_metadata *meta, uint8_t instance)
{
	if (meta == nullptr || !deviceNodeExists(static_cast<ORB_ID>(meta->o_id), instance)) {
		return nullptr;
	}

	lock();
	DeviceNode *node = getDeviceNodeLocked(meta, instance);
	unlock();
	return node;
}

DeviceNode *DeviceMaster::getDeviceNodeLocked(const struct orb_metadata *meta, uint8_t instance) const
{
	for (DeviceNode *node : _node_list) {
		// The list mixes all topics and instances, so both must match.
		if (node->get_instance() == instance && strcmp(node->get_meta()->o_name, meta->o_name) == 0) {
			return node;
		}
	}

	return nullptr;
}

} // namespace uORB

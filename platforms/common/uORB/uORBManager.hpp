#pragma once

// The bus's process-wide manager: owns the device master and offers the
// handle interface and the node access that the subscription and publication
// objects use. Created once by uorb_start().

#include <stdint.h>

#include <tav_platform_common/atomic.h>

#include <uORB/topics/uORBTopics.hpp>

#include "uORB.h"

namespace uORB
{

class DeviceMaster;
class SubscriptionCallback;

class Manager
{
public:
	// Creates the manager once; false when out of memory.
	static bool initialize();

	// The manager, or null before uorb_start().
	static Manager *get_instance() { return _Instance.load(); }

	// The device master, created on the first call; null when out of memory.
	DeviceMaster *get_device_master();

	// Handle interface (uORB.h).
	orb_advert_t orb_advertise_multi(const struct orb_metadata *meta, const void *data, int *instance,
					 unsigned int queue_size);
	int orb_subscribe(const struct orb_metadata *meta);
	int orb_subscribe_multi(const struct orb_metadata *meta, unsigned instance);
	int orb_unsubscribe(int handle);
	int orb_copy(const struct orb_metadata *meta, int handle, void *buffer);
	int orb_check(int handle, bool *updated);
	int orb_exists(const struct orb_metadata *meta, int instance);
	int orb_set_interval(int handle, unsigned interval_ms);
	int orb_get_interval(int handle, unsigned *interval_ms);

	static int orb_publish(const struct orb_metadata *meta, orb_advert_t handle, const void *data);
	static int orb_unadvertise(orb_advert_t handle);

	// Node access of the subscription objects; `node` is what
	// orb_add_internal_subscriber returned.
	static bool orb_device_node_exists(ORB_ID id, uint8_t instance);
	// An existing node only; counts the subscriber and gives its initial generation.
	static void *orb_add_internal_subscriber(ORB_ID id, uint8_t instance, uint32_t *initial_generation);
	static void orb_remove_internal_subscriber(void *node);
	static uint8_t orb_get_queue_size(const void *node);
	static bool orb_data_copy(void *node, void *dst, uint32_t &generation, bool only_if_updated);
	static bool register_callback(void *node, SubscriptionCallback *callback);
	static void unregister_callback(void *node, SubscriptionCallback *callback);
	static bool is_advertised(const void *node);
	static uint32_t updates_available(const void *node, uint32_t last_generation);
	static uint8_t orb_get_instance(const void *node);

private:
	Manager() = default;

	// Opens the node as advertiser (write-only) or subscriber (read-only),
	// creating it when needed: a descriptor, or -1 with errno.
	int node_open(const struct orb_metadata *meta, bool advertiser, int *instance);

	tav::atomic<DeviceMaster *> _device_master{nullptr};

	static tav::atomic<Manager *> _Instance;
};

} // namespace uORB

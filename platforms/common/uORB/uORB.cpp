// The handle interface: thin calls into the manager.

#include "uORB.h"

#include "uORBDeviceMaster.hpp"
#include "uORBManager.hpp"

#include <errno.h>

#include <tav_platform_common/log.h>

using uORB::Manager;

namespace
{
// Handle calls before uorb_start() fail like a missing node.
Manager *manager_or_fail()
{
	// The caller still has to return its own failure value, null or -1; only errno is set here.
	Manager *manager = Manager::get_instance();

	if (manager == nullptr) {
		errno = ENXIO;
	}

	return manager;
}
} // namespace

int uorb_start(void)
{
	// Makes repeated starts harmless: the running manager is kept.
	if (Manager::get_instance() != nullptr) {
		TAV_WARN("already loaded");
		return 0;
	}

	if (!Manager::initialize()) {
		TAV_ERR("uorb manager alloc failed");
		return -ENOMEM;
	}

	// Checked at startup so that a missing device master is reported here rather than at the first
	// advertisement.
	if (Manager::get_instance()->get_device_master() == nullptr) {
		TAV_ERR("Failed to allocate DeviceMaster");
		errno = ENOMEM;
		return -errno;
	}

	return 0;
}

orb_advert_t orb_advertise(const struct orb_metadata *meta, const void *data)
{
	// A queue length of one keeps just the newest record.
	return orb_advertise_queue(meta, data, 1);
}

orb_advert_t orb_advertise_queue(const struct orb_metadata *meta, const void *data, unsigned int queue_size)
{
	Manager *manager = manager_or_fail();
	// The null instance pointer asks for instance 0 alone, which several advertisers may share,
	// instead of a search for a free one.
	return (manager != nullptr) ? manager->orb_advertise_multi(meta, data, nullptr, queue_size) : nullptr;
}

orb_advert_t orb_advertise_multi(const struct orb_metadata *meta, const void *data, int *instance)
{
	return orb_advertise_multi_queue(meta, data, instance, 1);
}

orb_advert_t orb_advertise_multi_queue(const struct orb_metadata *meta, const void *data, int *instance,
				       unsigned int queue_size)
{
	Manager *manager = manager_or_fail();
	// Here the instance pointer is passed on, so an instance that is already advertised is skipped
	// and the next one tried.
	return (manager != nullptr) ? manager->orb_advertise_multi(meta, data, instance, queue_size) : nullptr;
}

int orb_unadvertise(orb_advert_t handle)
{
	// The handle is the node itself, so neither this call nor orb_publish looks up the manager
	// instance first.
	return Manager::orb_unadvertise(handle);
}

int orb_publish(const struct orb_metadata *meta, orb_advert_t handle, const void *data)
{
	return Manager::orb_publish(meta, handle, data);
}

int orb_subscribe(const struct orb_metadata *meta)
{
	Manager *manager = manager_or_fail();
	return (manager != nullptr) ? manager->orb_subscribe(meta) : -1;
}

int orb_subscribe_multi(const struct orb_metadata *meta, unsigned instance)
{
	Manager *manager = manager_or_fail();
	return (manager != nullptr) ? manager->orb_subscribe_multi(meta, instance) : -1;
}

int orb_unsubscribe(int handle)
{
	Manager *manager = manager_or_fail();
	return (manager != nullptr) ? manager->orb_unsubscribe(handle) : -1;
}

int orb_copy(const struct orb_metadata *meta, int handle, void *buffer)
{
	Manager *manager = manager_or_fail();
	return (manager != nullptr) ? manager->orb_copy(meta, handle, buffer) : -1;
}

int orb_check(int handle, bool *updated)
{
	Manager *manager = manager_or_fail();
	return (manager != nullptr) ? manager->orb_check(handle, updated) : -1;
}

int orb_exists(const struct orb_metadata *meta, int instance)
{
	// Unlike the other calls this one leaves errno alone without a manager: a topic that does not
	// exist is an ordinary answer, not an error.
	Manager *manager = Manager::get_instance();
	return (manager != nullptr) ? manager->orb_exists(meta, instance) : -1;
}

int orb_group_count(const struct orb_metadata *meta)
{
	int count = 0;

	// The bound is tested first, so no instance beyond the last is asked for. Counting stops at a
	// gap: with instances 0 and 2 advertised the result is 1.
	while (count < ORB_MULTI_MAX_INSTANCES && orb_exists(meta, count) == 0) {
		count++;
	}

	return count;
}

int orb_set_interval(int handle, unsigned interval_ms)
{
	Manager *manager = manager_or_fail();
	// The interval belongs to this handle, so other subscribers of the topic keep their own.
	return (manager != nullptr) ? manager->orb_set_interval(handle, interval_ms) : -1;
}

int orb_get_interval(int handle, unsigned *interval_ms)
{
	Manager *manager = manager_or_fail();
	return (manager != nullptr) ? manager->orb_get_interval(handle, interval_ms) : -1;
}

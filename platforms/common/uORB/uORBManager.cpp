/*
 * Carries out bus calls on topic device nodes in two ways. Handle calls open a node by its path
 * and use tav_ioctl, tav_read and tav_close on the descriptor; node calls take an opaque pointer,
 * cast it back to DeviceNode and work on it directly. The manager and its device master are each
 * installed by compare-and-exchange, so racing callers end up sharing one object. The static node
 * lookups do not create the master, so they find nothing until get_device_master() has run.
 */
#include "uORBManager.hpp"

#include "uORBDeviceMaster.hpp"
#include "uORBDeviceNode.hpp"
#include "uORBUtils.hpp"

#include <errno.h>
#include <fcntl.h>

#include <new>

#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>

namespace uORB
{

tav::atomic<Manager *> Manager::_Instance{nullptr};

namespace
{
// Needed because a null meta gets as far as the error message in orb_advertise_multi: node_open
// rejects it with ENOENT.
const char *topic_name(const struct orb_metadata *meta)
{
	return (meta != nullptr) ? meta->o_name : "(null)";
}
} // namespace

bool Manager::initialize()
{
	if (_Instance.load() != nullptr) {
		return true;
	}

	Manager *manager = new (std::nothrow) Manager();

	if (manager == nullptr) {
		return false;
	}

	Manager *expected = nullptr;

	// Two racing calls may both construct a Manager. The exchange succeeds only while the pointer
	// is still null, so the loser deletes its own and still reports success.
	if (!_Instance.compare_exchange(&expected, manager)) {
		delete manager;
	}

	return true;
}

DeviceMaster *Manager::get_device_master()
{
	DeviceMaster *master = _device_master.load();

	if (master != nullptr) {
		return master;
	}

	master = new (std::nothrow) DeviceMaster();

	if (master == nullptr) {
		return nullptr;
	}

	DeviceMaster *expected = nullptr;

	if (!_device_master.compare_exchange(&expected, master)) {
		delete master;
		// The failed exchange has left the winner's pointer in expected.
		return expected;
	}

	return master;
}

// An advertiser with an instance pointer skips the direct open and starts at instance 0, leaving
// the choice to advertise(). Otherwise advertise() runs only after the first open has failed.
int Manager::node_open(const struct orb_metadata *meta, bool advertiser, int *instance)
{
	char path[orb_maxpath];

	if (meta == nullptr) {
		errno = ENOENT;
		return -1;
	}

	const int flags = advertiser ? O_WRONLY : O_RDONLY;

	// A subscriber, or a single-instance advertiser, opens an existing node directly.
	if (!advertiser || instance == nullptr) {
		const int ret = node_mkpath(path, meta, instance);

		if (ret != 0) {
			errno = -ret;
			return -1;
		}

		const int fd = tav_open(path, flags);

		if (fd >= 0) {
			return fd;
		}

	} else {
		*instance = 0;
	}

	DeviceMaster *master = get_device_master();

	if (master == nullptr) {
		errno = ENOMEM;
		return -1;
	}

	const int ret = master->advertise(meta, advertiser, instance);

	// -EEXIST counts as success, since a node that exists already only needs opening.
	if (ret == 0 || ret == -EEXIST) {
		// The instance may have changed.
		if (node_mkpath(path, meta, instance) == 0) {
			const int fd = tav_open(path, flags);

			if (fd >= 0) {
				return fd;
			}
		}
	}

	errno = EIO;
	return -1;
}

// The descriptor serves only to set the queue length and fetch the node pointer. It is closed
// before returning, so the advertiser handed back is not a descriptor.
orb_advert_t Manager::orb_advertise_multi(const struct orb_metadata *meta, const void *data, int *instance,
		unsigned int queue_size)
{
	const int fd = node_open(meta, true, instance);

	if (fd < 0) {
		TAV_ERR("%s advertise failed (%i)", topic_name(meta), errno);
		return nullptr;
	}

	// A node that has published already keeps its length.
	if (tav_ioctl(fd, ORBIOCSETQUEUESIZE, queue_size) < 0 && queue_size > 1) {
		// A refusal is only logged and advertising goes on. For a queue_size of 0 or 1 it passes
		// silently.
		TAV_WARN("orb_advertise_multi: failed to set queue size");
	}

	orb_advert_t advertiser = nullptr;
	const int result = tav_ioctl(fd, ORBIOCGADVERTISER, reinterpret_cast<unsigned long>(&advertiser));
	tav_close(fd);

	if (result < 0) {
		TAV_WARN("tav_ioctl ORBIOCGADVERTISER failed. fd = %d", fd);
		return nullptr;
	}

	// Comes after the queue length request because the ring can grow only before the first
	// publication.
	if (data != nullptr && orb_publish(meta, advertiser, data) != 0) {
		TAV_ERR("orb_publish failed %s", meta->o_name);
		return nullptr;
	}

	return advertiser;
}

int Manager::orb_subscribe(const struct orb_metadata *meta)
{
	return node_open(meta, false, nullptr);
}

int Manager::orb_subscribe_multi(const struct orb_metadata *meta, unsigned instance)
{
	int inst = static_cast<int>(instance);
	return node_open(meta, false, &inst);
}

int Manager::orb_unsubscribe(int handle)
{
	return tav_close(handle);
}

int Manager::orb_copy(const struct orb_metadata *meta, int handle, void *buffer)
{
	if (meta == nullptr) {
		errno = EINVAL;
		return -1;
	}

	const ssize_t ret = tav_read(handle, buffer, meta->o_size);

	if (ret < 0) {
		return -1;
	}

	// A read of 0 bytes, meaning the handle has no record, ends here as EIO.
	if (ret != static_cast<ssize_t>(meta->o_size)) {
		errno = EIO;
		return -1;
	}

	return 0;
}

int Manager::orb_check(int handle, bool *updated)
{
	if (updated == nullptr) {
		errno = EFAULT;
		return -1;
	}

	*updated = false;
	return (tav_ioctl(handle, ORBIOCUPDATED, reinterpret_cast<unsigned long>(updated)) < 0) ? -1 : 0;
}

// The range check must precede the cast to uint8_t, which would turn instance 256 into 0. A node
// may exist without being advertised, so both are tested.
int Manager::orb_exists(const struct orb_metadata *meta, int instance)
{
	if (meta == nullptr || instance < 0 || instance >= ORB_MULTI_MAX_INSTANCES) {
		return -1;
	}

	DeviceMaster *master = get_device_master();
	DeviceNode *node = (master != nullptr) ? master->getDeviceNode(meta, static_cast<uint8_t>(instance)) : nullptr;
	return (node != nullptr && node->is_advertised()) ? 0 : -1;
}

int Manager::orb_set_interval(int handle, unsigned interval_ms)
{
	// The node takes microseconds: 20 ms becomes 20000. interval_ms must not exceed 4294967 for
	// the product to fit 32 bits.
	return (tav_ioctl(handle, ORBIOCSETINTERVAL, interval_ms * 1000u) < 0) ? -1 : 0;
}

int Manager::orb_get_interval(int handle, unsigned *interval_ms)
{
	if (interval_ms == nullptr) {
		errno = EFAULT;
		return -1;
	}

	uint32_t interval_us = 0;

	if (tav_ioctl(handle, ORBIOCGETINTERVAL, reinterpret_cast<unsigned long>(&interval_us)) < 0) {
		return -1;
	}

	*interval_ms = interval_us / 1000u;
	return 0;
}

int Manager::orb_publish(const struct orb_metadata *meta, orb_advert_t handle, const void *data)
{
	return DeviceNode::publish(meta, handle, data);
}

int Manager::orb_unadvertise(orb_advert_t handle)
{
	return DeviceNode::unadvertise(handle);
}

bool Manager::orb_device_node_exists(ORB_ID id, uint8_t instance)
{
	Manager *manager = get_instance();
	DeviceMaster *master = (manager != nullptr) ? manager->_device_master.load() : nullptr;
	return master != nullptr && master->deviceNodeExists(id, instance);
}

// initial_generation is written only when a node is found. Balance each non-null result with
// orb_remove_internal_subscriber.
void *Manager::orb_add_internal_subscriber(ORB_ID id, uint8_t instance, uint32_t *initial_generation)
{
	Manager *manager = get_instance();
	DeviceMaster *master = (manager != nullptr) ? manager->_device_master.load() : nullptr;

	if (master == nullptr) {
		return nullptr;
	}

	DeviceNode *node = master->getDeviceNode(get_orb_meta(id), instance);

	if (node != nullptr) {
		node->add_internal_subscriber();
		*initial_generation = node->get_initial_generation();
	}

	return node;
}

// From here on the node pointer is used without a null check. It must have been made from a
// DeviceNode pointer, not from one of its bases, because a cast from void adjusts nothing.
void Manager::orb_remove_internal_subscriber(void *node)
{
	static_cast<DeviceNode *>(node)->remove_internal_subscriber();
}

uint8_t Manager::orb_get_queue_size(const void *node)
{
	return static_cast<const DeviceNode *>(node)->get_queue_size();
}

bool Manager::orb_data_copy(void *node, void *dst, uint32_t &generation, bool only_if_updated)
{
	return static_cast<DeviceNode *>(node)->copy(dst, generation, only_if_updated);
}

bool Manager::register_callback(void *node, SubscriptionCallback *callback)
{
	return static_cast<DeviceNode *>(node)->register_callback(callback);
}

void Manager::unregister_callback(void *node, SubscriptionCallback *callback)
{
	static_cast<DeviceNode *>(node)->unregister_callback(callback);
}

bool Manager::is_advertised(const void *node)
{
	return static_cast<const DeviceNode *>(node)->is_advertised();
}

uint32_t Manager::updates_available(const void *node, uint32_t last_generation)
{
	// Unsigned subtraction survives a wrap of the counter: a node at 2 and a reader at 4294967294
	// give 4. The result may exceed the queue length, in which case the oldest of those records
	// are already overwritten.
	return static_cast<const DeviceNode *>(node)->get_generation() - last_generation;
}

uint8_t Manager::orb_get_instance(const void *node)
{
	return static_cast<const DeviceNode *>(node)->get_instance();
}

} // namespace uORB

/*
 * Implements one topic instance as a character device whose records live in a ring. Publishers
 * reach write() through publish(), and the first write allocates the ring from the queue length
 * agreed until then. Each read-only handle owns a SubscriptionInterval, which decides what read(),
 * the update check and polling report for that handle alone. The device lock guards setup such as
 * the ring, queue length and subscriber count, while masked interrupts guard the callback list and
 * the generation.
 */
#include "uORBDeviceNode.hpp"

#include "SubscriptionCallback.hpp"
#include "SubscriptionInterval.hpp"

#include <errno.h>
#include <fcntl.h>
#include <nuttx/arch.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <tav_platform_common/log.h>

namespace uORB
{
namespace
{

// The queue length for a request: the next power of two, 1..128.
uint8_t round_queue_size(unsigned int n)
{
	// Doubles until the request fits: 5 gives 8, 0 gives 1, and anything above 128 stays at 128,
	// which still fits the return type.
	unsigned int size = 1;

	while (size < n && size < 128) {
		size <<= 1;
	}

	return static_cast<uint8_t>(size);
}

} // namespace

// The path is duplicated because the device master passes a buffer on its stack, which is gone
// once advertise() returns.
DeviceNode::DeviceNode(const struct orb_metadata *meta, uint8_t instance, const char *path) :
	CDev(strdup(path)),
	NodeRecords(poll_waiter_count()),
	_meta(meta),
	_instance(instance)
{
}

DeviceNode::~DeviceNode()
{
	// The path is this object's copy: unregister before freeing it.
	unregister_device();
	free(const_cast<char *>(get_devname()));
}

bool DeviceNode::operator<=(const DeviceNode &rhs) const
{
	// Orders the device master's sorted list by path.
	return strcmp(get_devname(), rhs.get_devname()) <= 0;
}

SubscriptionInterval *DeviceNode::handle_state(cdev::file_t *filep)
{
	// Null for a missing file and for handles that carry no subscription, such as write-only ones;
	// callers must check.
	return (filep != nullptr) ? static_cast<SubscriptionInterval *>(filep->f_priv) : nullptr;
}

int DeviceNode::open(cdev::file_t *filep)
{
	const int accmode = filep->f_oflags & O_ACCMODE;

	if (accmode == O_WRONLY) {
		lock();
		mark_as_advertised();
		unlock();
		return CDev::open(filep);
	}

	if (accmode == O_RDONLY) {
		// Interval 0 means no rate limit until one is set through ioctl.
		SubscriptionInterval *state = new (std::nothrow) SubscriptionInterval(_meta, 0, _instance);

		if (state == nullptr) {
			return -ENOMEM;
		}

		state->subscribe();
		filep->f_priv = state;
		const int ret = CDev::open(filep);

		// close() will not run for a handle that failed to open, so the state is released here.
		if (ret != 0) {
			TAV_ERR("CDev::open failed");
			filep->f_priv = nullptr;
			delete state;
		}

		return ret;
	}

	// Where the OS has an access mode 0 besides read-only (O_RDONLY != 0).
	if (accmode == 0) {
		return CDev::open(filep);
	}

	return -EINVAL;
}

int DeviceNode::close(cdev::file_t *filep)
{
	if ((filep->f_oflags & O_ACCMODE) == O_RDONLY) {
		delete handle_state(filep);
		filep->f_priv = nullptr;
	}

	return CDev::close(filep);
}

ssize_t DeviceNode::read(cdev::file_t *filep, char *buffer, size_t buflen)
{
	// A buffer of any other length is refused, since records are copied whole. Having nothing to
	// copy is not an error here and returns 0.
	if (buflen != _meta->o_size) {
		return -EIO;
	}

	SubscriptionInterval *state = handle_state(filep);

	if (state == nullptr) {
		return -EBADF;
	}

	return state->copy(buffer) ? static_cast<ssize_t>(_meta->o_size) : 0;
}

int NodeRecords::allocate_ring()
{
	// The ring is made once, by a task: interrupts cannot allocate.
	if (up_interrupt_context()) {
		return -ENOMEM;
	}

	// Valid because the NodeRecords part always belongs to a DeviceNode; the lock and metadata
	// live there.
	DeviceNode *const node = static_cast<DeviceNode *>(this);
	int ret = 0;
	node->lock();

	// Tested again under the lock: two tasks may both have found the ring missing in write(), and
	// the second must keep the ring of the first.
	if (!_ring.allocated() && !_ring.allocate(node->_meta->o_size, _queue_size)) {
		ret = -ENOMEM;
	}

	node->unlock();
	return ret;
}

ssize_t DeviceNode::write(cdev::file_t *, const char *buffer, size_t buflen)
{
	// A cheap test without the lock, as it matters only for the first write.
	if (!_ring.allocated()) {
		const int ret = allocate_ring();

		if (ret != 0) {
			return ret;
		}
	}

	if (buflen != _meta->o_size) {
		return -EIO;
	}

	return publish_record(buffer) ? static_cast<ssize_t>(_meta->o_size) : -ENOMEM;
}

void NodeRecords::call_callbacks()
{
	for (SubscriptionCallback *callback : _callbacks) {
		callback->call();
	}
}

void NodeRecords::notify_pollers()
{
	static_cast<DeviceNode *>(this)->poll_notify(TAV_POLLIN);
}

uint32_t NodeRecords::copy_masked(void *dst, uint32_t generation)
{
	unsigned slot = 0;
	// Choosing the slot and copying it form one step, so an interrupt on this core cannot
	// overwrite the slot in between.
	const irqstate_t flags = up_irq_save();
	const uint32_t next = select_record(generation, slot);
	_ring.load(slot, dst);
	up_irq_restore(flags);
	return next;
}

uint32_t DeviceNode::get_initial_generation()
{
	const irqstate_t flags = up_irq_save();
	// Steps back by one when data exists, so a new subscriber gets the newest record as unread: at
	// generation 7 it starts from 6. Without data it starts at the current generation and waits.
	const uint32_t generation = _ring.generation() - (_data_valid ? 1 : 0);
	up_irq_restore(flags);
	return generation;
}

int DeviceNode::update_queue_size(unsigned int queue_size)
{
	if (queue_size == 0) {
		queue_size = 1;
	}

	if (_queue_size == queue_size) {
		return 0;
	}

	// The ring is sized once, so its length is fixed after the first write. Before that it may
	// grow but not shrink, which would cut the history another user asked for.
	if (_ring.allocated() || _queue_size > queue_size || queue_size >= 256) {
		return -1;
	}

	_queue_size = round_queue_size(queue_size);
	return 0;
}

void DeviceNode::add_internal_subscriber()
{
	lock();
	_subscriber_count++;
	unlock();
}

void DeviceNode::remove_internal_subscriber()
{
	lock();
	_subscriber_count--;
	unlock();
}

bool DeviceNode::register_callback(SubscriptionCallback *callback)
{
	if (callback == nullptr) {
		return false;
	}

	// The search and the insertion share one masked section, so an interrupt cannot meet a
	// half-changed list. A callback already present is not added twice, and the call still returns
	// true.
	const irqstate_t flags = up_irq_save();
	bool present = false;

	for (SubscriptionCallback *existing : _callbacks) {
		if (existing == callback) {
			present = true;
			break;
		}
	}

	if (!present) {
		_callbacks.add(callback);
	}

	up_irq_restore(flags);
	return true;
}

void DeviceNode::unregister_callback(SubscriptionCallback *callback)
{
	const irqstate_t flags = up_irq_save();
	_callbacks.remove(callback);
	up_irq_restore(flags);
}

int DeviceNode::publish(const struct orb_metadata *meta, orb_advert_t handle, const void *data)
{
	DeviceNode *node = static_cast<DeviceNode *>(handle);

	if (meta == nullptr || node == nullptr || data == nullptr) {
		errno = EFAULT;
		return -1;
	}

	// Guards against a handle of another topic, whose record size and layout may differ.
	if (node->_meta->o_id != meta->o_id) {
		errno = EINVAL;
		return -1;
	}

	// No open file is needed, because write() ignores its first argument. Its negative error codes
	// are turned into errno and -1 below.
	const ssize_t ret = node->write(nullptr, static_cast<const char *>(data), meta->o_size);

	if (ret < 0) {
		errno = static_cast<int>(-ret);
		return -1;
	}

	if (ret != static_cast<ssize_t>(meta->o_size)) {
		errno = EIO;
		return -1;
	}

	return 0;
}

int DeviceNode::unadvertise(orb_advert_t handle)
{
	if (handle == nullptr) {
		return -EINVAL;
	}

	// Only the flag changes; records and subscribers stay, and a later advertisement can claim the
	// node again.
	static_cast<DeviceNode *>(handle)->_advertised.store(false);
	return 0;
}

int DeviceNode::ioctl(cdev::file_t *filep, int cmd, unsigned long arg)
{
	SubscriptionInterval *state = handle_state(filep);

	switch (cmd) {
	case ORBIOCUPDATED: {
			if (state == nullptr) {
				return -EINVAL;
			}

			// Attaches first if the handle is not yet subscribed, outside the masked section that
			// covers the check itself.
			state->subscribe();
			const irqstate_t flags = up_irq_save();
			*reinterpret_cast<bool *>(arg) = state->updated();
			up_irq_restore(flags);
			return 0;
		}

	case ORBIOCSETINTERVAL:
		if (state == nullptr) {
			return -EINVAL;
		}

		state->set_interval_us(static_cast<uint32_t>(arg));
		return 0;

	case ORBIOCGADVERTISER:
		*reinterpret_cast<orb_advert_t *>(arg) = this;
		return 0;

	case ORBIOCSETQUEUESIZE: {
			// Taken because update_queue_size() looks at the ring, which allocate_ring() creates
			// under the same lock.
			lock();
			const int ret = update_queue_size(static_cast<unsigned int>(arg));
			unlock();
			return ret;
		}

	case ORBIOCGETINTERVAL:
		if (state == nullptr) {
			return -EINVAL;
		}

		*reinterpret_cast<uint32_t *>(arg) = state->get_interval_us();
		return 0;

	case ORBIOCISADVERTISED:
		*reinterpret_cast<bool *>(arg) = is_advertised();
		return 0;

	default:
		return CDev::ioctl(filep, cmd, arg);
	}
}

cdev::pollevent_t DeviceNode::poll_state(cdev::file_t *filep)
{
	SubscriptionInterval *state = handle_state(filep);
	return (state != nullptr && state->updated()) ? TAV_POLLIN : 0;
}

void DeviceNode::poll_notify_one(cdev::pollfd_t *fds, cdev::pollevent_t events)
{
	SubscriptionInterval *state = handle_state(static_cast<cdev::file_t *>(fds->priv));

	// A publication notifies all waiters, but each is woken only if its own handle has an update
	// due; one still inside its interval keeps sleeping.
	if (state != nullptr && state->updated()) {
		CDev::poll_notify_one(fds, events);
	}
}

} // namespace uORB

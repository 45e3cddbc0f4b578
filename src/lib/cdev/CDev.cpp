// Character-device base: registration, open counting, poll waiters and the
// OS file operations that forward to the object.

#include "CDev.hpp"

#include <errno.h>
#include <nuttx/arch.h>
#include <string.h>

#include <new>

namespace cdev
{
namespace
{

CDev *device_of(file_t *filep)
{
	return (filep != nullptr && filep->f_inode != nullptr) ? static_cast<CDev *>(filep->f_inode->i_private) : nullptr;
}

// The OS calls these with the file; a file whose node lost its object answers -ENODEV.
int cdev_open(file_t *filep)
{
	CDev *dev = device_of(filep);
	return dev ? dev->open(filep) : -ENODEV;
}

int cdev_close(file_t *filep)
{
	CDev *dev = device_of(filep);
	return dev ? dev->close(filep) : -ENODEV;
}

ssize_t cdev_read(file_t *filep, char *buffer, size_t buflen)
{
	CDev *dev = device_of(filep);
	return dev ? dev->read(filep, buffer, buflen) : -ENODEV;
}

ssize_t cdev_write(file_t *filep, const char *buffer, size_t buflen)
{
	CDev *dev = device_of(filep);
	return dev ? dev->write(filep, buffer, buflen) : -ENODEV;
}

off_t cdev_seek(file_t *filep, off_t offset, int whence)
{
	CDev *dev = device_of(filep);
	return dev ? dev->seek(filep, offset, whence) : -ENODEV;
}

int cdev_ioctl(file_t *filep, int cmd, unsigned long arg)
{
	CDev *dev = device_of(filep);
	return dev ? dev->ioctl(filep, cmd, arg) : -ENODEV;
}

int cdev_poll(file_t *filep, pollfd_t *fds, bool setup)
{
	CDev *dev = device_of(filep);
	return dev ? dev->poll(filep, fds, setup) : -ENODEV;
}

const struct file_operations cdev_fops = {
	cdev_open,
	cdev_close,
	cdev_read,
	cdev_write,
	cdev_seek,
	cdev_ioctl,
	cdev_poll,
};

} // namespace

CDev::CDev(const char *devname) :
	_devname(devname)
{
	sem_init(&_lock, 0, 1);
}

CDev::~CDev()
{
	unregister_device();
	delete[] _pollset;
	sem_destroy(&_lock);
}

int CDev::init()
{
	if (_devname == nullptr) {
		return -ENODEV;
	}

	const int ret = register_driver(_devname, &cdev_fops, 0666, this);

	if (ret == 0) {
		_registered = true;
	}

	return ret;
}

void CDev::unregister_device()
{
	if (_registered) {
		unregister_driver(_devname);
		_registered = false;
	}
}

void CDev::lock()
{
	while (sem_wait(&_lock) != 0) {
		// interrupted by a signal: try again
	}
}

void CDev::unlock()
{
	sem_post(&_lock);
}

int CDev::open(file_t *filep)
{
	int ret = 0;
	lock();
	_open_count++;

	if (_open_count == 1) {
		ret = open_first(filep);

		if (ret != 0) {
			_open_count--;
		}
	}

	unlock();
	return ret;
}

int CDev::close(file_t *filep)
{
	int ret = 0;
	lock();

	if (_open_count > 0) {
		_open_count--;

		if (_open_count == 0) {
			ret = close_last(filep);
		}

	} else {
		ret = -EBADF;
	}

	unlock();
	return ret;
}

ssize_t CDev::read(file_t *, char *, size_t)
{
	return -ENOSYS;
}

ssize_t CDev::write(file_t *, const char *, size_t)
{
	return -ENOSYS;
}

off_t CDev::seek(file_t *, off_t, int)
{
	return -ENOSYS;
}

int CDev::ioctl(file_t *, int, unsigned long)
{
	return -ENOTTY;
}

int CDev::open_first(file_t *)
{
	return 0;
}

int CDev::close_last(file_t *)
{
	return 0;
}

pollevent_t CDev::poll_state(file_t *)
{
	return 0;
}

int CDev::poll(file_t *filep, pollfd_t *fds, bool setup)
{
	if (!setup) {
		return remove_poll_waiter(fds);
	}

	// The file lets poll_notify_one() know whose waiter this is.
	fds->priv = filep;

	const int ret = store_poll_waiter(fds);

	if (ret != 0) {
		return ret;
	}

	// Events the device has already are reported at once.
	const irqstate_t flags = up_irq_save();
	const pollevent_t ready = poll_state(filep) & fds->events;

	if (ready != 0) {
		fds->revents |= ready;

		if (fds->sem != nullptr) {
			sem_post(static_cast<sem_t *>(fds->sem));
		}
	}

	up_irq_restore(flags);
	return 0;
}

void CDev::poll_notify(pollevent_t events)
{
	// Without waiters there is nothing to mask for. A waiter stored after this
	// check finds the events through poll_state() when it sets up.
	if (_poll_waiters.load() == 0) {
		return;
	}

	const irqstate_t flags = up_irq_save();

	for (unsigned i = 0; i < _max_pollwaiters; i++) {
		if (_pollset[i] != nullptr) {
			poll_notify_one(_pollset[i], events);
		}
	}

	up_irq_restore(flags);
}

void CDev::poll_notify_one(pollfd_t *fds, pollevent_t events)
{
	const pollevent_t got = fds->events & events;

	if (got != 0) {
		fds->revents |= got;

		if (fds->sem != nullptr) {
			sem_post(static_cast<sem_t *>(fds->sem));
		}
	}
}

int CDev::store_poll_waiter(pollfd_t *fds)
{
	for (;;) {
		irqstate_t flags = up_irq_save();

		for (unsigned i = 0; i < _max_pollwaiters; i++) {
			if (_pollset[i] == nullptr) {
				_pollset[i] = fds;
				_poll_waiters.fetch_add(1);
				up_irq_restore(flags);
				return 0;
			}
		}

		const unsigned old_size = _max_pollwaiters;
		pollfd_t **const old_set = _pollset;
		up_irq_restore(flags);

		if (old_size >= MAX_POLL_WAITERS) {
			return -ENOMEM;
		}

		// Allocation may not happen with interrupts masked: the larger array is
		// made unmasked and installed only if nobody changed the set meanwhile.
		const unsigned new_size = (old_size == 0) ? 1 : old_size * 2;
		pollfd_t **const new_set = new (std::nothrow) pollfd_t *[new_size];

		if (new_set == nullptr) {
			return -ENOMEM;
		}

		flags = up_irq_save();

		if (_pollset == old_set && _max_pollwaiters == old_size) {
			for (unsigned i = 0; i < new_size; i++) {
				new_set[i] = (i < old_size) ? old_set[i] : nullptr;
			}

			new_set[old_size] = fds;
			_pollset = new_set;
			_max_pollwaiters = static_cast<uint8_t>(new_size);
			_poll_waiters.fetch_add(1);
			up_irq_restore(flags);
			delete[] old_set;
			return 0;
		}

		up_irq_restore(flags);
		delete[] new_set;
	}
}

int CDev::remove_poll_waiter(pollfd_t *fds)
{
	const irqstate_t flags = up_irq_save();

	for (unsigned i = 0; i < _max_pollwaiters; i++) {
		if (_pollset[i] == fds) {
			_pollset[i] = nullptr;
			_poll_waiters.fetch_sub(1);
			up_irq_restore(flags);
			return 0;
		}
	}

	up_irq_restore(flags);
	return -EINVAL;
}

} // namespace cdev

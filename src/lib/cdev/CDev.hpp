#pragma once

// Character-device base: gives an object a path in the device tree whose
// open, close, read, write, seek, ioctl and poll calls reach its virtual
// operations. It keeps the open count under its own lock and a set of poll
// waiters that grows on demand; derived classes report their poll state and
// call poll_notify() when it changes.

#include <nuttx/fs/fs.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <tav_platform_common/atomic.h>

namespace cdev
{

using file_t = struct file;
using pollfd_t = tav_pollfd_struct_t;
using pollevent_t = tav_pollevent_t;

class CDev
{
public:
	// `devname` is the device path (not copied: it must outlive the object),
	// or null for an object that is never registered.
	explicit CDev(const char *devname);
	virtual ~CDev();

	CDev(const CDev &) = delete;
	CDev &operator=(const CDev &) = delete;

	// Registers the path with this object as the driver: 0, -ENODEV without
	// a path, or the registration's error.
	virtual int init();

	// Counts the opens; the first one calls open_first(), the last close
	// close_last(). close() without an open gives -EBADF.
	virtual int open(file_t *filep);
	virtual int close(file_t *filep);

	virtual ssize_t read(file_t *filep, char *buffer, size_t buflen);
	virtual ssize_t write(file_t *filep, const char *buffer, size_t buflen);
	virtual off_t seek(file_t *filep, off_t offset, int whence);
	virtual int ioctl(file_t *filep, int cmd, unsigned long arg);

	// Poll set-up (setup true) stores the waiter and reports the events the
	// device already has; tear-down forgets it (-EINVAL if unknown).
	int poll(file_t *filep, pollfd_t *fds, bool setup);

	const char *get_devname() const { return _devname; }
	bool registered() const { return _registered; }
	uint16_t open_count() const { return _open_count; }

	// Most poll waiters a device can hold.
	static constexpr unsigned MAX_POLL_WAITERS = 128;

protected:
	// The events a file has right now (interrupts are masked).
	virtual pollevent_t poll_state(file_t *filep);

	// Reports events to one waiter (interrupts are masked): sets those it asked
	// for and posts its semaphore when any is set.
	virtual void poll_notify_one(pollfd_t *fds, pollevent_t events);

	virtual int open_first(file_t *filep);
	virtual int close_last(file_t *filep);

	// Reports events to every waiter; without waiters it returns at once,
	// unmasked. The change behind the events must be made with interrupts
	// masked or by a sequentially consistent atomic before the call, so that
	// a waiter setting up meanwhile finds it through poll_state().
	void poll_notify(pollevent_t events);

	// The number of poll waiters stored, for a derived class that checks it
	// before calling poll_notify().
	const tav::atomic<uint8_t> &poll_waiter_count() const { return _poll_waiters; }

	// Unregisters the path now, for a derived class whose destructor frees it.
	void unregister_device();

	void lock();
	void unlock();

	sem_t _lock;

private:
	int store_poll_waiter(pollfd_t *fds);
	int remove_poll_waiter(pollfd_t *fds);

	const char *_devname;
	pollfd_t **_pollset{nullptr};
	tav::atomic<uint8_t> _poll_waiters{0}; // stored in _pollset (changed masked)
	bool _registered{false};
	uint8_t _max_pollwaiters{0};
	uint16_t _open_count{0};
};

} // namespace cdev

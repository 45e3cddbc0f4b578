#pragma once

// Character and block device registration of the operating system. A driver
// registers a path with its file operations; each open gets a `struct file`
// whose inode carries the driver's private data. Operations return a
// non-negative result or a negative errno.

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>
#include <tav_platform_common/posix.h>

struct file;

struct file_operations {
	int (*open)(struct file *filep);
	int (*close)(struct file *filep);
	ssize_t (*read)(struct file *filep, char *buffer, size_t buflen);
	ssize_t (*write)(struct file *filep, const char *buffer, size_t buflen);
	off_t (*seek)(struct file *filep, off_t offset, int whence);
	int (*ioctl)(struct file *filep, int cmd, unsigned long arg);
	// Called with setup true when a poll starts (the driver keeps `fds` and
	// reports by setting fds->revents and posting fds->sem), and with setup
	// false when it ends (the driver forgets `fds`).
	int (*poll)(struct file *filep, tav_pollfd_struct_t *fds, bool setup);
};

struct inode {
	void *i_private;
	const struct file_operations *i_ops;
	mode_t i_mode;
	int i_crefs;     // open files on this inode
};

struct file {
	int f_oflags;
	off_t f_pos;
	struct inode *f_inode;
	void *f_priv;
};

#ifdef __cplusplus
extern "C" {
#endif

// 0, -EEXIST for a path already taken, -EINVAL for a bad path.
int register_driver(const char *path, const struct file_operations *fops, mode_t mode, void *priv);
// 0 or -ENOENT. Files still open on the driver answer -ENODEV from then on.
int unregister_driver(const char *path);

// Lets the driver at `path` be unlinked: tav_unlink on the path calls
// `unlink` with the node's inode instead of refusing it (EACCES). What
// unlinking means is the driver's (e.g. emptying the file it stands for); the
// node stays registered. 0, or -ENOENT when no driver has the path.
int register_driver_unlink(const char *path, int (*unlink)(struct inode *inode));

// A block device node (e.g. "/dev/mmcsd0"): it can be tested and named as a
// mount source, but not read or written through a descriptor.
int register_blockdriver(const char *path, mode_t mode, void *priv);
int unregister_blockdriver(const char *path);

// Reports `eventset` to each poll record: sets revents (the events asked
// for, plus POLLERR and POLLHUP) and posts the waiter's semaphore.
void poll_notify(tav_pollfd_struct_t **afds, int nfds, tav_pollevent_t eventset);

#ifdef __cplusplus
}
#endif

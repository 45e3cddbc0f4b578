/*
 * Ties an open file to its driver: a struct file points to an inode, whose i_ops is the table of
 * calls that serve it. A character driver passes such a table to register_driver() together with
 * its path.
 */
#pragma once

// Character drivers of the OS's file system.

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
	// `setup` is true when a poll begins and false when it ends, so one function handles both.
	int (*poll)(struct file *filep, tav_pollfd_struct_t *fds, bool setup);
};

struct inode {
	void *i_private;
	const struct file_operations *i_ops;
	mode_t i_mode;
	int i_crefs;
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

int register_driver(const char *path, const struct file_operations *fops, mode_t mode, void *priv);
int unregister_driver(const char *path);
int register_driver_unlink(const char *path, int (*unlink)(struct inode *inode));
// Unlike register_driver(), this takes no operations table.
int register_blockdriver(const char *path, mode_t mode, void *priv);
int unregister_blockdriver(const char *path);
void poll_notify(tav_pollfd_struct_t **afds, int nfds, tav_pollevent_t eventset);

#ifdef __cplusplus
}
#endif

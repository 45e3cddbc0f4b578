#pragma once

// The firmware's file and device interface. Every call takes the board's own
// absolute paths ("/dev/...", "/obj/...", "/etc/...", "/fs/microsd/...").
// On the board these are the operating system's calls; here the emulation's
// VFS answers them. Errors: -1 with errno set, as the OS calls do.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <fcntl.h>

#ifdef __cplusplus
extern "C" {
#endif

struct statfs;

typedef uint32_t tav_pollevent_t;

// The OS-style poll record: besides the usual fields it carries the waiter's
// semaphore and a private pointer that a driver's poll setup may fill.
typedef struct {
	int fd;
	tav_pollevent_t events;
	tav_pollevent_t revents;
	void *sem;
	void *priv;
} tav_pollfd_struct_t;

#define TAV_POLLIN   0x01
#define TAV_POLLPRI  0x02
#define TAV_POLLOUT  0x04
#define TAV_POLLERR  0x08
#define TAV_POLLHUP  0x10
#define TAV_POLLNVAL 0x20

int tav_open(const char *path, int flags, ...);
int tav_close(int fd);
ssize_t tav_read(int fd, void *buffer, size_t buflen);
ssize_t tav_write(int fd, const void *buffer, size_t buflen);
off_t tav_lseek(int fd, off_t offset, int whence);
int tav_ioctl(int fd, int cmd, unsigned long arg);
int tav_poll(tav_pollfd_struct_t *fds, unsigned int nfds, int timeout_ms);
int tav_fsync(int fd);

int tav_stat(const char *path, struct stat *buf);
int tav_fstat(int fd, struct stat *buf);
int tav_statfs(const char *path, struct statfs *buf);
int tav_mkdir(const char *path, mode_t mode);
int tav_rmdir(const char *path);
int tav_unlink(const char *path);
int tav_rename(const char *oldpath, const char *newpath);
int tav_access(const char *path, int amode);
int tav_dup(int fd);
int tav_dup2(int fd, int fd2);
int tav_pipe(int fds[2]);

// Directory listing.
typedef struct tav_dir_s tav_dir_t;
struct tav_dirent_s {
	uint8_t d_type;      // TAV_DTYPE_FILE, TAV_DTYPE_DIRECTORY, ...
	char d_name[64];
};
#define TAV_DTYPE_FILE      1
#define TAV_DTYPE_CHR       2
#define TAV_DTYPE_BLK       4
#define TAV_DTYPE_DIRECTORY 8

tav_dir_t *tav_opendir(const char *path);
struct tav_dirent_s *tav_readdir(tav_dir_t *dir);
int tav_closedir(tav_dir_t *dir);

#ifdef __cplusplus
}
#endif

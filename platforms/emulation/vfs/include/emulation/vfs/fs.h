#pragma once

// File systems mounted in the emulated name space, and the VFS's own calls.

#include <emulation/vfs/file.h>

#include <memory>
#include <string>
#include <sys/statfs.h>
#include <vector>

namespace emu
{
namespace vfs
{

class FileSystem
{
public:
	virtual ~FileSystem() = default;
	// `rel` is the path below the mount point: "" for its root, else
	// components joined by '/', none of them "." or "..".
	virtual int open(const std::string &rel, int flags, mode_t mode, std::shared_ptr<OpenFile> *out) = 0;
	virtual int stat(const std::string &rel, struct stat *st) = 0;
	virtual int list(const std::string &rel, std::vector<tav_dirent_s> *out) = 0;
	virtual int statfs(struct statfs *sf);
	virtual int mkdir(const std::string &rel, mode_t mode);
	virtual int rmdir(const std::string &rel);
	virtual int unlink(const std::string &rel);
	virtual int rename(const std::string &from, const std::string &to);
	virtual bool readonly() const { return true; }
};

// The set of poll records waiting on one endpoint.
class PollSet
{
public:
	void add(tav_pollfd_struct_t *fds);
	void remove(tav_pollfd_struct_t *fds);
	// Kernel lock held.
	void notify_locked(tav_pollevent_t events);

private:
	std::vector<tav_pollfd_struct_t *> _fds;
};

// Kernel lock held: sets revents and posts the record's semaphore.
void notify_one_locked(tav_pollfd_struct_t *fds, tav_pollevent_t events);

// Turns a board path into "/a/b": absolute, no "." or empty components.
// "..", relative paths and over-long paths are refused (-EACCES, -ENOENT, -ENAMETOOLONG).
int normalize(const char *path, std::string &out);

int mount_fs(const std::string &target, std::shared_ptr<FileSystem> fs, const char *type);
int umount(const char *target);
// The emulated mount(2): "procfs", "binfs", "vfat" (the SD card's block device).
int mount(const char *source, const char *target, const char *fstype, bool readonly);
bool is_mounted(const char *target);
// The type and target of each mount.
std::vector<std::pair<std::string, std::string>> mounts();

// A host directory as a file system, every path resolved strictly inside it.
std::shared_ptr<FileSystem> host_dir_fs(const std::string &host_dir, bool readonly, int *err);

std::shared_ptr<FileSystem> procfs();
std::shared_ptr<FileSystem> binfs();

// unregister_driver, with the answer that files still open on the driver
// give from then on (the USB serial device's: -ENOTCONN).
int unregister_driver_answering(const char *path, int neg_errno);

// Registers /dev/null and /dev/console.
void register_standard_devices();
// Makes every registration of `path` fail with `error` (< 0); 0 lets it
// through again. An injected failure of a driver's start.
void fail_registration(const std::string &path, int error);
// Forgets every injected registration failure.
void clear_registration_failures();
// Forgets every driver and mount (board shutdown).
void reset();

int pipe(std::shared_ptr<OpenFile> ends[2]);

} // namespace vfs
} // namespace emu

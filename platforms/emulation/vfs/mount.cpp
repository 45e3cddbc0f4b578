// The mount calls: firmware's mount(2) and umount(2) act on the emulated name
// space only, never on the host's.
#include <emulation/vfs/fs.h>
#include <emulation/vfs/sdcard.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace emu
{
namespace vfs
{
// Picks a file system by its type name and attaches it at the target, with failures returned as a
// negative errno that the C wrappers turn into -1 plus errno. The two pseudo file systems ignore
// the source, while vfat needs a source that exists as a block device and takes its volume from
// the card emulation.
int mount(const char *source, const char *target, const char *fstype, bool readonly)
{
	if (!target || !fstype) {
		return -EINVAL;
	}

	if (!strcmp(fstype, "procfs")) {
		return mount_fs(target, procfs(), "procfs");
	}

	if (!strcmp(fstype, "binfs")) {
		return mount_fs(target, binfs(), "binfs");
	}

	if (!strcmp(fstype, "vfat")) {
		struct stat st;

		if (!source || tav_stat(source, &st) < 0 || !S_ISBLK(st.st_mode)) {
			return -ENOENT;
		}

		if (strcmp(source, "/dev/mmcsd0") != 0) {
			return -ENODEV;
		}

		std::shared_ptr<FileSystem> fs;
		int e = sd::open_volume(&fs);

		if (e < 0) {
			return e;
		}

		(void)readonly;
		// Whether this volume is read-only was settled by the card's state in open_volume(), not
		// by the caller's flag.
		return mount_fs(target, fs, "vfat");
	}

	return -ENODEV;
}
} // namespace vfs
} // namespace emu

extern "C" {

int __wrap_mount(const char *source, const char *target, const char *fstype, unsigned long flags, const void *data)
{
	(void)data;
	int r = emu::vfs::mount(source, target, fstype, (flags & MS_RDONLY) != 0);

	if (r < 0) {
		errno = -r;
		return -1;
	}

	return 0;
}

int __wrap_umount2(const char *target, int flags)
{
	(void)flags;
	int r = emu::vfs::umount(target);

	if (r < 0) {
		errno = -r;
		return -1;
	}

	return 0;
}

int __wrap_umount(const char *target)
{
	return __wrap_umount2(target, 0);
}

} // extern "C"

// The backup-SRAM files as registered drivers "<devpath>0", "<devpath>1", ...

#include <emulation/chip/bbsram.h>

#include <nuttx/fs/fs.h>

#include <cerrno>
#include <cstdio>

namespace emu
{
namespace
{

// Each file's inode carries a pointer to its number.
const int g_fileno[BBSRAM_MAX_FILES] = {0, 1, 2, 3, 4, 5, 6, 7};

// Rebuilds the store's descriptor for each call from the inode's number and f_pos, so nothing is
// allocated per open file. The calls that move the position must copy it back.
BbsramFile file_of(const struct file *filep)
{
	BbsramFile f;
	f.fileno = *static_cast<const int *>(filep->f_inode->i_private);
	f.pos = static_cast<size_t>(filep->f_pos);
	return f;
}

int f_open(struct file *filep)
{
	BbsramFile f;
	const int ret = bbsram().open(*static_cast<const int *>(filep->f_inode->i_private), &f);

	if (ret == 0) {
		filep->f_pos = 0;
	}

	return ret;
}

// An open file holds nothing beyond its struct file, so there is nothing to release.
int f_close(struct file *)
{
	return 0;
}

ssize_t f_read(struct file *filep, char *buffer, size_t buflen)
{
	BbsramFile f = file_of(filep);
	const ssize_t ret = bbsram().read(f, buffer, buflen);
	// On an error the store leaves the position alone, so copying it back is harmless.
	filep->f_pos = static_cast<off_t>(f.pos);
	return ret;
}

ssize_t f_write(struct file *filep, const char *buffer, size_t buflen)
{
	BbsramFile f = file_of(filep);
	const ssize_t ret = bbsram().write(f, buffer, buflen);
	filep->f_pos = static_cast<off_t>(f.pos);
	return ret;
}

off_t f_seek(struct file *filep, off_t offset, int whence)
{
	BbsramFile f = file_of(filep);
	const off_t ret = bbsram().seek(f, offset, whence);

	// A refused seek leaves the file position where it was.
	if (ret >= 0) {
		filep->f_pos = ret;
	}

	return ret;
}

int f_ioctl(struct file *filep, int cmd, unsigned long arg)
{
	BbsramFile f = file_of(filep);
	return bbsram().ioctl(f, cmd, arg);
}

// The entries are positional and must follow the member order of file_operations.
const file_operations g_ops = {f_open, f_close, f_read, f_write, f_seek, f_ioctl, nullptr};

// Unlinking a file empties it: length 0, never written.
int f_unlink(struct inode *node)
{
	return bbsram().unlink(*static_cast<const int *>(node->i_private));
}

} // namespace
} // namespace emu

extern "C" {

int stm32_bbsraminitialize(const char *devpath, const int *sizes)
{
	const int count = emu::bbsram().initialize(devpath, sizes);

	// A negative result skips the loop and is returned unchanged as the error.
	for (int i = 0; i < count; i++) {
		char path[48];
		std::snprintf(path, sizeof(path), "%s%d", devpath, i);
		// The inode keeps a pointer into g_fileno, which has static lifetime. The const_cast only
		// fits the parameter type; the handlers here read the number as const.
		const int ret = register_driver(path, &emu::g_ops, 0666, const_cast<int *>(&emu::g_fileno[i]));

		// Set up again (same store): the file is already there.
		if (ret < 0 && ret != -EEXIST) {
			return ret;
		}

		// Also runs when the driver already existed, so repeated setup attaches the handler again.
		register_driver_unlink(path, emu::f_unlink);
	}

	return count;
}

} // extern "C"

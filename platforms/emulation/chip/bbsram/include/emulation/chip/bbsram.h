#pragma once

// The battery-backed SRAM behind stm32_bbsraminitialize and
// stm32_bbsram_savepanic (tav_arch/stm32_bbsram.h), kept in `bbsram.bin`
// (4096 bytes) of the instance directory, mapped shared so that every store,
// also one from the crash path, is in the file when the process ends.
//
// Layout: the files one after the other, each a 16-byte header and its
// contents. Header (little-endian): CRC-32 of bytes 4..15 and the contents
// (u32), last write seconds (u32) and nanoseconds (u32), length (u16),
// file number (u8), zero (u8).
//
// BbsramStore has the file operations (open, read, write, seek, ioctl,
// unlink) for the device files; a descriptor is a BbsramFile. Calls are
// serialised by a lock of the store, except savepanic, which takes none.
//
// stm32_bbsraminitialize lays the files out and registers each as a driver
// "<devpath><n>" with the emulation's file system (register_driver); the
// file position is the open file's f_pos.

#include <tav_arch/stm32_bbsram.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <mutex>

namespace emu
{

constexpr size_t BBSRAM_SIZE = STM32_BBSRAM_SIZE;
constexpr size_t BBSRAM_HEADER_SIZE = STM32_BBSRAM_HEADER_SIZE;
constexpr int BBSRAM_MAX_FILES = STM32_BBSRAM_MAX_FILES;

// One open file.
struct BbsramFile {
	int fileno{-1};
	size_t pos{0};
};

class BbsramStore
{
public:
	// Opens (creating it, zeroed, when missing) `bbsram.bin` in the
	// directory. 0, -EBUSY if open, or the host's negative errno.
	int open_image(const char *instance_dir);
	void close_image();
	int flush();

	// Lays out the files (see stm32_bbsraminitialize); files with a bad
	// header start empty.
	int initialize(const char *devpath, const int *sizes);

	int files() const { return _initialized ? _count : 0; }
	const char *devpath() const { return _devpath; }

	// 0, or -ENOENT for a file that does not exist.
	int open(int fileno, BbsramFile *f);
	ssize_t read(BbsramFile &f, void *buf, size_t n);
	// Stores at the position and cuts the file there; -EFBIG at the end of the file.
	ssize_t write(BbsramFile &f, const void *buf, size_t n);
	// SEEK_SET, SEEK_CUR, SEEK_END (from the length); -EINVAL outside the file.
	off_t seek(BbsramFile &f, off_t offset, int whence);
	// STM32_BBSRAM_GETDESC_IOCTL; -ENOTTY for other commands.
	int ioctl(BbsramFile &f, int cmd, unsigned long arg);
	// Empties the file (length 0, never written); -ENOENT if there is none.
	int unlink(int fileno);

	int savepanic(int fileno, const uint8_t *data, int length);

	// Loss of the backup supply: contents gone, the files unusable
	// (savepanic answers -ENXIO) until initialize runs again.
	void invalidate();

	// Source of the last-write times; null restores
	// clock_gettime(CLOCK_REALTIME), which in the board's link is its
	// virtual real-time clock.
	void set_clock(void (*now)(struct timespec *ts));

	// The raw SRAM, for tests that damage it; null while closed.
	uint8_t *raw() { return _sram; }

private:
	struct Layout {
		size_t offset;     // of the header
		size_t capacity;
	};

	bool header_ok(int fileno) const;
	void stamp(int fileno, size_t length, bool written);
	uint8_t *data(int fileno) const { return _sram + _layout[fileno].offset + BBSRAM_HEADER_SIZE; }
	size_t length(int fileno) const;
	bool usable(int fileno) const { return _initialized && fileno >= 0 && fileno < _count; }

	std::mutex _lock;
	int _fd{-1};
	uint8_t *_sram{nullptr};
	std::atomic<bool> _initialized{false};
	int _count{0};
	Layout _layout[BBSRAM_MAX_FILES] {};
	char _devpath[32] {};
	void (*_now)(struct timespec *ts){nullptr};
};

// The board's one store.
BbsramStore &bbsram();

} // namespace emu

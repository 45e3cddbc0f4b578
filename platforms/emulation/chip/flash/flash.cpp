// NOR flash parameter sector backed by flash.bin. See emulation/chip/flash.h.

#include <emulation/chip/flash.h>

#include <emulation/clock.h>
#include <tav_arch/progmem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu
{
namespace
{

// Emulates one NOR flash sector on top of a file that is mapped twice: read-only at the sector's
// fixed address and writable wherever the host puts it. Programming ANDs new data into the cells
// and erasing sets them to 0xFF, both through the writable view, so readers of the fixed address
// see the result at once. State sits in g_flash under its mutex, and flash_open must succeed
// before an erase or write can work. An armed cut is used up by the next matching operation, which
// then ends in power_cut.
enum class Cut { NONE, WRITE, ERASE };

void default_reset()
{
	// _exit runs no atexit handlers or static destructors, so the process stops as abruptly as a
	// board losing power. power_cut has already flushed the image by then.
	_exit(0x52);
}

// fd >= 0 marks the sector as open. Granularity, cut, wear and hook are kept across a close and
// reopen; flash_open clears just the log of rejected writes.
struct Flash {
	std::mutex lock;
	int fd{-1};
	const uint8_t *window{nullptr};
	uint8_t *cells{nullptr};   // writable view of the same file
	uint32_t granularity{1};
	Cut cut{Cut::NONE};
	size_t cut_bytes{0};
	unsigned cut_skip{0};       // whole writes still let through before the cut
	bool worn{false};
	void (*reset_hook)(){default_reset};
	FlashRejectedWrite rejected[FLASH_REJECT_DEPTH] {};
	size_t rejected_head{0};
	size_t rejected_count{0};
};

Flash g_flash;

void *window_address()
{
	return reinterpret_cast<void *>(static_cast<uintptr_t>(FLASH_PARAM_BASE));
}

// Extends the file with erased bytes up to the sector size.
int fill_erased(int fd)
{
	struct stat st {};

	if (fstat(fd, &st) != 0) {
		return -errno;
	}

	uint8_t erased[1024];
	std::memset(erased, 0xFF, sizeof(erased));

	// Starts at the current end of the file, so existing contents stay. A new file takes 16 blocks
	// of 1024 bytes; one of 16000 bytes gets the missing 384. After a short write the loop goes on
	// from where it stopped.
	for (off_t at = st.st_size; at < static_cast<off_t>(FLASH_PARAM_SIZE);) {
		const size_t n = static_cast<size_t>(std::min<off_t>(sizeof(erased), FLASH_PARAM_SIZE - at));
		const ssize_t w = pwrite(fd, erased, n, at);

		if (w < 0) {
			if (errno == EINTR) {
				continue;
			}

			return -errno;
		}

		at += w;
	}

	return 0;
}

// Also cleans up after a flash_open that failed half-way, so every resource is checked and then
// marked as gone. A second call does nothing. The caller holds the lock.
void unmap(Flash &f)
{
	if (f.cells != nullptr) {
		msync(f.cells, FLASH_PARAM_SIZE, MS_SYNC);
		munmap(f.cells, FLASH_PARAM_SIZE);
		f.cells = nullptr;
	}

	if (f.window != nullptr) {
		munmap(const_cast<uint8_t *>(f.window), FLASH_PARAM_SIZE);
		f.window = nullptr;
	}

	if (f.fd >= 0) {
		close(f.fd);
		f.fd = -1;
	}
}

void reject(Flash &f, const FlashRejectedWrite &r)
{
	// When the ring is full this slot is the oldest entry. With head 0 and count 32 it is slot 0,
	// which is overwritten before head moves to 1.
	f.rejected[(f.rejected_head + f.rejected_count) % FLASH_REJECT_DEPTH] = r;

	if (f.rejected_count < FLASH_REJECT_DEPTH) {
		f.rejected_count++;

	} else {
		f.rejected_head = (f.rejected_head + 1) % FLASH_REJECT_DEPTH;
	}
}

// Ends the boot after a power cut: flush, then the hook, without the lock.
ssize_t power_cut(std::unique_lock<std::mutex> &held)
{
	Flash &f = g_flash;
	msync(f.cells, FLASH_PARAM_SIZE, MS_SYNC);
	// The hook is copied while the lock is held and called after its release. The mutex is not
	// recursive, so a hook calling flash_close or flash_open would otherwise deadlock.
	void (*hook)() = f.reset_hook;
	held.unlock();
	hook();
	return -EIO;
}

bool in_sector(size_t addr, size_t count)
{
	// Compares by subtraction because addr + count could wrap around. Offset 16382 with count 3
	// fails, as 2 bytes are left; the address just past the end passes with count 0.
	return addr >= FLASH_PARAM_BASE && addr - FLASH_PARAM_BASE <= FLASH_PARAM_SIZE
	       && count <= FLASH_PARAM_SIZE - (addr - FLASH_PARAM_BASE);
}

} // namespace

int flash_open(const char *instance_dir)
{
	Flash &f = g_flash;
	std::lock_guard<std::mutex> guard(f.lock);

	if (f.fd >= 0) {
		return -EBUSY;
	}

	const std::string path = std::string(instance_dir) + "/flash.bin";
	f.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);

	if (f.fd < 0) {
		return -errno;
	}

	// The file needs its full size before it is mapped, since touching a mapped page beyond the
	// end of a file raises SIGBUS.
	int ret = fill_erased(f.fd);

	if (ret < 0) {
		unmap(f);
		return ret;
	}

	// MAP_FIXED_NOREPLACE makes the call fail if something already occupies the range, where plain
	// MAP_FIXED would silently replace that mapping.
	void *w = mmap(window_address(), FLASH_PARAM_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, f.fd, 0);

	if (w == MAP_FAILED || w != window_address()) {
		// A kernel that does not know the flag may map elsewhere.
		ret = w == MAP_FAILED ? -errno : -EEXIST;

		if (w != MAP_FAILED) {
			munmap(w, FLASH_PARAM_SIZE);
		}

		unmap(f);
		return ret;
	}

	f.window = static_cast<const uint8_t *>(w);
	void *c = mmap(nullptr, FLASH_PARAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);

	if (c == MAP_FAILED) {
		ret = -errno;
		unmap(f);
		return ret;
	}

	f.cells = static_cast<uint8_t *>(c);
	f.rejected_head = 0;
	f.rejected_count = 0;
	return 0;
}

void flash_close()
{
	std::lock_guard<std::mutex> guard(g_flash.lock);
	unmap(g_flash);
}

int flash_flush()
{
	std::lock_guard<std::mutex> guard(g_flash.lock);

	if (g_flash.cells == nullptr) {
		return -ENODEV;
	}

	return msync(g_flash.cells, FLASH_PARAM_SIZE, MS_SYNC) == 0 ? 0 : -errno;
}

const uint8_t *flash_window()
{
	std::lock_guard<std::mutex> guard(g_flash.lock);
	return g_flash.window;
}

void flash_set_granularity(uint32_t bytes)
{
	std::lock_guard<std::mutex> guard(g_flash.lock);
	// Zero would make the modulo in up_progmem_write divide by zero, so it counts as 1.
	g_flash.granularity = bytes == 0 ? 1 : bytes;
}

void flash_cut_after(size_t bytes, unsigned skip_writes)
{
	std::lock_guard<std::mutex> guard(g_flash.lock);
	// There is one cut slot: arming a write cut replaces a pending erase cut, and the other way
	// round.
	g_flash.cut = Cut::WRITE;
	g_flash.cut_bytes = bytes;
	g_flash.cut_skip = skip_writes;
}

void flash_cut_erase(size_t bytes)
{
	std::lock_guard<std::mutex> guard(g_flash.lock);
	g_flash.cut = Cut::ERASE;
	g_flash.cut_bytes = bytes < FLASH_PARAM_SIZE ? bytes & ~static_cast<size_t>(3) : FLASH_PARAM_SIZE;
}

void flash_cancel_cut()
{
	std::lock_guard<std::mutex> guard(g_flash.lock);
	g_flash.cut = Cut::NONE;
}

void flash_set_reset_hook(void (*hook)())
{
	std::lock_guard<std::mutex> guard(g_flash.lock);
	g_flash.reset_hook = hook != nullptr ? hook : default_reset;
}

void flash_set_worn(bool worn)
{
	std::lock_guard<std::mutex> guard(g_flash.lock);
	g_flash.worn = worn;

	if (worn && g_flash.cells != nullptr) {
		std::memset(g_flash.cells, 0, FLASH_PARAM_SIZE);
	}
}

size_t flash_rejected_writes(FlashRejectedWrite *out, size_t max)
{
	std::lock_guard<std::mutex> guard(g_flash.lock);
	const Flash &f = g_flash;
	size_t n = 0;

	for (; n < f.rejected_count && n < max; n++) {
		// Reading does not empty the log, so a second call returns the same entries.
		out[n] = f.rejected[(f.rejected_head + n) % FLASH_REJECT_DEPTH];
	}

	return n;
}

} // namespace emu

extern "C" {

ssize_t up_progmem_getpage(size_t addr)
{
	return emu::in_sector(addr, 1) ? static_cast<ssize_t>(emu::FLASH_PARAM_PAGE) : -EFAULT;
}

ssize_t up_progmem_eraseblock(size_t block)
{
	emu::Flash &f = emu::g_flash;
	std::unique_lock<std::mutex> held(f.lock);

	if (block != emu::FLASH_PARAM_PAGE) {
		return -EFAULT;
	}

	if (f.cells == nullptr) {
		return -ENODEV;
	}

	// Checked before the cut, so an erase refused for wear leaves an armed cut pending.
	if (f.worn) {
		return -EIO;
	}

	if (f.cut == emu::Cut::ERASE) {
		// Disarmed before the hook runs, so an erase after the restart is a whole one.
		f.cut = emu::Cut::NONE;
		std::memset(f.cells, 0xFF, f.cut_bytes);
		return emu::power_cut(held);
	}

	std::memset(f.cells, 0xFF, emu::FLASH_PARAM_SIZE);
	return emu::FLASH_PARAM_SIZE;
}

ssize_t up_progmem_write(size_t addr, const void *buf, size_t count)
{
	emu::Flash &f = emu::g_flash;
	std::unique_lock<std::mutex> held(f.lock);

	if (!emu::in_sector(addr, count)) {
		return -EFAULT;
	}

	if (f.cells == nullptr) {
		return -ENODEV;
	}

	if ((buf == nullptr && count > 0) || addr % f.granularity != 0 || count % f.granularity != 0) {
		return -EINVAL;
	}

	bool cut = f.cut == emu::Cut::WRITE;

	// Writes refused by the checks above never get here and do not use up a skip. A write that
	// fails for needing set bits does.
	if (cut && f.cut_skip > 0) {
		f.cut_skip--;
		cut = false;
	}

	// With cut_bytes 5 a 16-byte write stops after 5. With cut_bytes 16 or more it programs
	// everything, and the power cut still follows.
	const size_t n = cut && f.cut_bytes < count ? f.cut_bytes : count;
	const uint8_t *src = static_cast<const uint8_t *>(buf);
	uint8_t *cells = f.cells + (addr - emu::FLASH_PARAM_BASE);
	bool rejected = false;
	emu::FlashRejectedWrite r{};

	for (size_t i = 0; i < n; i++) {
		// Picks out bits that are 1 in the data but 0 in the cell. Cell 0x21 and data 0x5E give
		// 0x5E, so the write is rejected, yet the cell still becomes 0x21 & 0x5E = 0x00. The
		// record must be taken before the AND changes the cell.
		if ((src[i] & ~cells[i]) != 0 && !rejected) {
			rejected = true;
			r = emu::FlashRejectedWrite{emu::now_us(), static_cast<uint32_t>(addr), static_cast<uint32_t>(count),
						    static_cast<uint32_t>(addr + i), cells[i], src[i]};
		}

		cells[i] &= src[i];
	}

	if (rejected) {
		emu::reject(f, r);
	}

	if (cut) {
		f.cut = emu::Cut::NONE;
		return emu::power_cut(held);
	}

	return rejected ? -EIO : static_cast<ssize_t>(count);
}

} // extern "C"

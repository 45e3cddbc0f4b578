// Battery-backed SRAM files in bbsram.bin. See emulation/chip/bbsram.h.

#include <emulation/chip/bbsram.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu
{
namespace
{

// Header field offsets.
constexpr size_t H_CRC = 0;
// The CRC covers everything from this offset on: the rest of the header, then the contents.
constexpr size_t H_SEC = 4;
constexpr size_t H_NSEC = 8;
constexpr size_t H_LEN = 12;
constexpr size_t H_FILENO = 14;
constexpr size_t H_ZERO = 15;

// CRC-32 (reflected 0xEDB88320, all ones in and out). Bitwise: safe on the
// crash path, no table to set up.
uint32_t crc32_update(uint32_t crc, const uint8_t *p, size_t n)
{
	// Takes and returns the running value without the final inversion, so header and contents can
	// be chained; the callers supply the starting all ones and the closing XOR.
	for (size_t i = 0; i < n; i++) {
		crc ^= p[i];

		for (int b = 0; b < 8; b++) {
			// 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, which applies the
			// polynomial without a branch.
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
		}
	}

	return crc;
}

uint32_t get32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
	       | static_cast<uint32_t>(p[3]) << 24;
}

// Stores byte by byte, so the image is little-endian on any host and p needs no alignment:
// 0x11223344 becomes 44 33 22 11.
void put32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
	p[2] = static_cast<uint8_t>(v >> 16);
	p[3] = static_cast<uint8_t>(v >> 24);
}

void host_clock(struct timespec *ts)
{
	clock_gettime(CLOCK_REALTIME, ts);
}

} // namespace

int BbsramStore::open_image(const char *instance_dir)
{
	std::lock_guard<std::mutex> guard(_lock);

	if (_fd >= 0) {
		return -EBUSY;
	}

	const std::string path = std::string(instance_dir) + "/bbsram.bin";
	const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);

	if (fd < 0) {
		return -errno;
	}

	struct stat st {};

	// Only a shorter file is resized; the added bytes read as zeros. Without full size, touching
	// the mapping beyond the file's last page would fault.
	if (fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(BBSRAM_SIZE)
				    && ftruncate(fd, static_cast<off_t>(BBSRAM_SIZE)) != 0)) {
		// errno is saved first because close() may overwrite it.
		const int ret = -errno;
		::close(fd);
		return ret;
	}

	void *m = mmap(nullptr, BBSRAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

	if (m == MAP_FAILED) {
		const int ret = -errno;
		::close(fd);
		return ret;
	}

	_fd = fd;
	_sram = static_cast<uint8_t *>(m);
	// The mapping alone makes no file usable; initialize() must still lay them out.
	_initialized = false;
	_count = 0;
	return 0;
}

void BbsramStore::close_image()
{
	std::lock_guard<std::mutex> guard(_lock);
	// savepanic takes no lock and looks at this flag, so it is lowered before the mapping goes
	// away.
	_initialized = false;
	_count = 0;

	if (_sram != nullptr) {
		msync(_sram, BBSRAM_SIZE, MS_SYNC);
		munmap(_sram, BBSRAM_SIZE);
		_sram = nullptr;
	}

	if (_fd >= 0) {
		::close(_fd);
		_fd = -1;
	}
}

int BbsramStore::flush()
{
	std::lock_guard<std::mutex> guard(_lock);

	if (_sram == nullptr) {
		return -ENODEV;
	}

	return msync(_sram, BBSRAM_SIZE, MS_SYNC) == 0 ? 0 : -errno;
}

// Needs a mapped image and a file number within the layout. The value comes straight from SRAM and
// is trustworthy only after header_ok() or stamp().
size_t BbsramStore::length(int fileno) const
{
	const uint8_t *h = _sram + _layout[fileno].offset;
	return static_cast<size_t>(h[H_LEN]) | static_cast<size_t>(h[H_LEN + 1]) << 8;
}

bool BbsramStore::header_ok(int fileno) const
{
	const uint8_t *h = _sram + _layout[fileno].offset;
	const size_t len = length(fileno);

	// The length is checked before the CRC runs, which keeps a damaged length from taking the CRC
	// past the file's end. A zeroed image fails even for file 0: number and length match, but the
	// CRC of twelve zero bytes is not 0.
	if (h[H_FILENO] != fileno || h[H_ZERO] != 0 || len > _layout[fileno].capacity) {
		return false;
	}

	uint32_t crc = crc32_update(0xFFFFFFFFu, h + H_SEC, BBSRAM_HEADER_SIZE - H_SEC);
	crc = crc32_update(crc, h + BBSRAM_HEADER_SIZE, len) ^ 0xFFFFFFFFu;
	return crc == get32(h + H_CRC);
}

// Rewrites the header for new contents of `length` bytes: the time of the
// write (or 0 for a file never written), then the CRC.
void BbsramStore::stamp(int fileno, size_t len, bool written)
{
	uint8_t *h = _sram + _layout[fileno].offset;
	struct timespec ts {};

	if (written) {
		(_now != nullptr ? _now : host_clock)(&ts);
	}

	put32(h + H_SEC, static_cast<uint32_t>(ts.tv_sec));
	put32(h + H_NSEC, static_cast<uint32_t>(ts.tv_nsec));
	h[H_LEN] = static_cast<uint8_t>(len);
	h[H_LEN + 1] = static_cast<uint8_t>(len >> 8);
	h[H_FILENO] = static_cast<uint8_t>(fileno);
	h[H_ZERO] = 0;
	// The CRC comes last because it covers the fields above and the contents, so callers must put
	// the contents in place first. An interruption before this point leaves a mismatch, and the
	// next initialize() empties the file.
	uint32_t crc = crc32_update(0xFFFFFFFFu, h + H_SEC, BBSRAM_HEADER_SIZE - H_SEC);
	crc = crc32_update(crc, h + BBSRAM_HEADER_SIZE, len) ^ 0xFFFFFFFFu;
	put32(h + H_CRC, crc);
}

// Works out the layout in a local array, so a rejected size list leaves the previous layout in
// force. Example: sizes {100, 200, -1, 0} put headers at 0, 116 and 332, and the last file gets
// 4096 - 332 - 16 = 3748 bytes. Returns the number of files.
int BbsramStore::initialize(const char *devpath, const int *sizes)
{
	std::lock_guard<std::mutex> guard(_lock);

	if (_sram == nullptr) {
		return -ENODEV;
	}

	// Leaves room in _devpath for one digit and the terminator after the prefix.
	if (devpath == nullptr || std::strlen(devpath) >= sizeof(_devpath) - 1 || sizes == nullptr) {
		return -EINVAL;
	}

	Layout layout[BBSRAM_MAX_FILES] {};
	size_t used = 0;
	int count = 0;

	for (; sizes[count] != 0; count++) {
		const int size = sizes[count];
		const bool rest = size < 0;

		// The count is tested before layout[count] is touched. The only negative size accepted is
		// the "rest" marker, and it must be the last entry before the terminating 0.
		if (count == BBSRAM_MAX_FILES || (rest && (size != STM32_BBSRAM_SIZE_REST || sizes[count + 1] != 0))) {
			return -EINVAL;
		}

		// The rest file needs at least one byte: after a 4080-byte file nothing is left, and its
		// need of 17 exceeds 0.
		const size_t need = BBSRAM_HEADER_SIZE + (rest ? 1 : static_cast<size_t>(size));

		// used stays at or below BBSRAM_SIZE, so this subtraction cannot wrap.
		if (need > BBSRAM_SIZE - used) {
			return -ENOSPC;
		}

		layout[count].offset = used;
		layout[count].capacity = rest ? BBSRAM_SIZE - used - BBSRAM_HEADER_SIZE : static_cast<size_t>(size);
		used += BBSRAM_HEADER_SIZE + layout[count].capacity;
	}

	if (count == 0) {
		return -EINVAL;
	}

	// Lowered while the layout changes, since savepanic reads the layout without the lock.
	_initialized = false;
	std::memcpy(_layout, layout, sizeof(layout));
	_count = count;
	std::snprintf(_devpath, sizeof(_devpath), "%s", devpath);

	// Files with a valid header keep contents and write time across a boot; only the others are
	// stamped empty.
	for (int i = 0; i < count; i++) {
		if (!header_ok(i)) {
			stamp(i, 0, false);
		}
	}

	_initialized = true;
	return count;
}

int BbsramStore::open(int fileno, BbsramFile *f)
{
	std::lock_guard<std::mutex> guard(_lock);

	if (!usable(fileno) || f == nullptr) {
		return -ENOENT;
	}

	*f = BbsramFile{fileno, 0};
	return 0;
}

ssize_t BbsramStore::read(BbsramFile &f, void *buf, size_t n)
{
	std::lock_guard<std::mutex> guard(_lock);

	if (!usable(f.fileno)) {
		return -EBADF;
	}

	const size_t len = length(f.fileno);

	// A position beyond the length reads as end of file, and the subtraction below cannot wrap.
	if (f.pos >= len) {
		return 0;
	}

	const size_t got = n < len - f.pos ? n : len - f.pos;

	if (got > 0) {
		std::memcpy(buf, data(f.fileno) + f.pos, got);
	}

	f.pos += got;
	return static_cast<ssize_t>(got);
}

ssize_t BbsramStore::write(BbsramFile &f, const void *buf, size_t n)
{
	std::lock_guard<std::mutex> guard(_lock);

	if (!usable(f.fileno)) {
		return -EBADF;
	}

	if (n == 0) {
		return 0;
	}

	const size_t capacity = _layout[f.fileno].capacity;

	if (f.pos >= capacity) {
		return -EFBIG;
	}

	const size_t len = length(f.fileno);

	// A gap left by seeking past the end reads as zeros.
	if (f.pos > len) {
		std::memset(data(f.fileno) + len, 0, f.pos - len);
	}

	// Writes are cut at the capacity: six bytes into an empty 4-byte file store four, and the next
	// write returns -EFBIG.
	const size_t put = n < capacity - f.pos ? n : capacity - f.pos;
	std::memcpy(data(f.fileno) + f.pos, buf, put);
	f.pos += put;
	// The new length is the position after the write, so older contents beyond it are dropped.
	stamp(f.fileno, f.pos, true);
	return static_cast<ssize_t>(put);
}

off_t BbsramStore::seek(BbsramFile &f, off_t offset, int whence)
{
	std::lock_guard<std::mutex> guard(_lock);

	if (!usable(f.fileno)) {
		return -EBADF;
	}

	off_t base = 0;

	switch (whence) {
	case SEEK_SET: break;

	case SEEK_CUR: base = static_cast<off_t>(f.pos); break;

	case SEEK_END: base = static_cast<off_t>(length(f.fileno)); break;

	default: return -EINVAL;
	}

	const off_t to = base + offset;

	// The position may equal the capacity; reading there returns 0 and writing a byte returns
	// -EFBIG.
	if (to < 0 || to > static_cast<off_t>(_layout[f.fileno].capacity)) {
		return -EINVAL;
	}

	f.pos = static_cast<size_t>(to);
	return to;
}

int BbsramStore::ioctl(BbsramFile &f, int cmd, unsigned long arg)
{
	std::lock_guard<std::mutex> guard(_lock);

	if (!usable(f.fileno)) {
		return -EBADF;
	}

	if (cmd != STM32_BBSRAM_GETDESC_IOCTL) {
		return -ENOTTY;
	}

	bbsram_desc_s *desc = reinterpret_cast<bbsram_desc_s *>(arg);

	if (desc == nullptr) {
		return -EINVAL;
	}

	const uint8_t *h = _sram + _layout[f.fileno].offset;
	desc->fileno = f.fileno;
	desc->length = static_cast<uint32_t>(length(f.fileno));
	desc->capacity = static_cast<uint32_t>(_layout[f.fileno].capacity);
	desc->lastwrite.tv_sec = static_cast<time_t>(get32(h + H_SEC));
	desc->lastwrite.tv_nsec = static_cast<long>(get32(h + H_NSEC));
	return 0;
}

int BbsramStore::unlink(int fileno)
{
	std::lock_guard<std::mutex> guard(_lock);

	if (!usable(fileno)) {
		return -ENOENT;
	}

	// The old bytes stay in SRAM, but with length 0 they can no longer be read through the file.
	stamp(fileno, 0, false);
	return 0;
}

// Replaces the whole file from the crash path without locking, so it cannot block on a holder of
// the lock. usable() is tested first because header_ok() indexes the layout. A file whose header
// or CRC is bad is refused until initialize() or a new stamp repairs it.
int BbsramStore::savepanic(int fileno, const uint8_t *record, int len)
{
	if (!usable(fileno) || _sram == nullptr || !header_ok(fileno)) {
		return -ENXIO;
	}

	if (len < 0 || (record == nullptr && len > 0)) {
		return -EINVAL;
	}

	if (static_cast<size_t>(len) > _layout[fileno].capacity) {
		return -ENOSPC;
	}

	if (len > 0) {
		std::memcpy(data(fileno), record, static_cast<size_t>(len));
	}

	stamp(fileno, static_cast<size_t>(len), true);
	return len;
}

void BbsramStore::invalidate()
{
	std::lock_guard<std::mutex> guard(_lock);
	_initialized = false;

	// The image stays mapped, so initialize() can follow without open_image(); the zeroed headers
	// then fail their check and each file starts empty.
	if (_sram != nullptr) {
		std::memset(_sram, 0, BBSRAM_SIZE);
	}
}

void BbsramStore::set_clock(void (*now)(struct timespec *ts))
{
	std::lock_guard<std::mutex> guard(_lock);
	_now = now;
}

namespace
{
// Constant-initialised, so the crash path never meets it half-built.
BbsramStore g_store;
}

BbsramStore &bbsram()
{
	return g_store;
}

} // namespace emu

extern "C" {

int stm32_bbsram_savepanic(int fileno, const uint8_t *context, int length)
{
	return emu::bbsram().savepanic(fileno, context, length);
}

} // extern "C"

// Appending a fault text to a flight log. See ulog_append.h.

#include "ulog_append.h"

#include "hardfault_internal.h"

#include <tav_platform_common/posix.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace hardfault
{
namespace
{
// The start of a log: the 16-byte file header, then the flag-bits record.
constexpr uint8_t kMagic[7] = {'U', 'L', 'o', 'g', 0x01, 0x12, 0x35};
// 16 header bytes, then the two size bytes of the record.
constexpr size_t kFlagRecordType = 18;       // record type byte of the flag bits
// 19 plus the 8 compatible-flags bytes.
constexpr size_t kIncompatFlags = 27;        // first incompatible-flags byte
constexpr uint8_t kFlagDataAppended = 0x01;
// Three little-endian 64-bit offsets, right after the 8 incompatible-flags bytes; zero marks a
// free slot.
constexpr size_t kAppendedOffsets[3] = {35, 43, 51};
constexpr size_t kHeadBytes = 59;            // up to the end of the flag-bits record
constexpr size_t kCopyPiece = 256;

uint64_t get_u64(const uint8_t *p)
{
	uint64_t v = 0;

	for (int i = 7; i >= 0; i--) {
		v = v << 8 | p[i];
	}

	return v;
}

// A short write counts as failure, as does a seek that lands anywhere but `at`.
bool write_at(int fd, off_t at, const void *data, size_t n)
{
	return tav_lseek(fd, at, SEEK_SET) == at && tav_write(fd, data, n) == (ssize_t)n;
}
} // namespace

int UlogAppender::append(const char *path)
{
	// The size is taken before anything is written, because it becomes the offset at which the
	// appended data starts.
	struct stat st {};

	if (tav_stat(path, &st) < 0) {
		message(_caller, "Failed to find the ULog %s (%d)\n", path, errno);
		return -ENOENT;
	}

	const int log_fd = tav_open(path, O_RDWR);

	if (log_fd < 0) {
		message(_caller, "Failed to open the ULog %s (%d)\n", path, errno);
		return -ENOENT;
	}

	int ret = mark(log_fd, (uint64_t)st.st_size);

	// Records are written only once a slot points at them; a log that mark() turns down gets no
	// data.
	if (ret == 0) {
		ret = write_records(log_fd);
	}

	tav_close(log_fd);
	return ret;
}

// Sets the appended flag and stores the old size in the first free slot.
int UlogAppender::mark(int log_fd, uint64_t old_size)
{
	uint8_t head[kHeadBytes];

	// The file has just been opened, so this reads from offset 0.
	if (tav_read(log_fd, head, sizeof(head)) != (ssize_t)sizeof(head)) {
		message(_caller, "The ULog is too short\n");
		return -EIO;
	}

	if (memcmp(head, kMagic, sizeof(kMagic)) != 0 || head[kFlagRecordType] != 'B') {
		message(_caller, "Not a ULog file\n");
		return -EINVAL;
	}

	// Keeps the other bits of this byte as they were read.
	const uint8_t flags = head[kIncompatFlags] | kFlagDataAppended;

	if (!write_at(log_fd, kIncompatFlags, &flags, 1)) {
		message(_caller, "Failed to mark the ULog (%d)\n", errno);
		return -EIO;
	}

	for (size_t slot : kAppendedOffsets) {
		// Takes the first zero slot, so repeated appends fill 35, 43 and 51 in order.
		if (get_u64(&head[slot]) == 0) {
			uint8_t v[8];

			for (int i = 0; i < 8; i++) {
				// Low byte first: an old size of 80 is stored as 0x50 and seven zeros.
				v[i] = (uint8_t)(old_size >> (8 * i));
			}

			if (!write_at(log_fd, (off_t)slot, v, sizeof(v))) {
				message(_caller, "Failed to mark the ULog (%d)\n", errno);
				return -EIO;
			}

			return 0;
		}
	}

	message(_caller, "No free appended-offset slot in the ULog\n");
	return -ENOSPC;
}

int UlogAppender::write_records(int log_fd)
{
	const off_t total = tav_lseek(_text_fd, 0, SEEK_END);

	// mark() left the log position inside the head, so it has to move to the end before the
	// records go out. An empty text writes no record and returns 0.
	if (total < 0 || tav_lseek(_text_fd, 0, SEEK_SET) != 0 || tav_lseek(log_fd, 0, SEEK_END) < 0) {
		return -EIO;
	}

	size_t left = (size_t)total;
	uint8_t continued = 0;

	while (left > 0) {
		const size_t chunk = left < kMaxChunk ? left : kMaxChunk;
		char key[32];
		const int key_len = snprintf(key, sizeof(key), "char[%i] hardfault_plain", (int)chunk);
		// The 2 covers the continued and key-length bytes. The largest chunk gives 27 + 65436 + 2
		// = 65465, which still fits the 16-bit size field.
		const size_t size = (size_t)key_len + chunk + 2;
		const uint8_t header[5] = {(uint8_t)size, (uint8_t)(size >> 8), 'M', continued, (uint8_t)key_len};

		if (tav_write(log_fd, header, sizeof(header)) != (ssize_t)sizeof(header)
		    || tav_write(log_fd, key, (size_t)key_len) != key_len || copy(log_fd, chunk) < 0) {
			message(_caller, "Failed to append to the ULog (%d)\n", errno);
			return -EIO;
		}

		left -= chunk;
		// Later chunks are marked as continuing the first, so a reader can join them.
		continued = 1;
	}

	return 0;
}

// Copies the next `bytes` of the text.
int UlogAppender::copy(int log_fd, size_t bytes)
{
	uint8_t piece[kCopyPiece];

	// Reads on from the current text position, so successive calls take successive chunks; a short
	// read or write ends the copy.
	while (bytes > 0) {
		const size_t n = bytes < sizeof(piece) ? bytes : sizeof(piece);

		if (tav_read(_text_fd, piece, n) != (ssize_t)n || tav_write(log_fd, piece, n) != (ssize_t)n) {
			return -EIO;
		}

		bytes -= n;
	}

	return 0;
}

} // namespace hardfault

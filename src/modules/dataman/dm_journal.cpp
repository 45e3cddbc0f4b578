/*
 * Keeps one undo record in a journal file so that an overwrite in the store can be reversed.
 * save() copies the old bytes into `_record` and flushes them to the journal; then discard() voids
 * the record, or restore() writes the bytes back and voids it. recover() loads a record left by an
 * earlier run and passes it to restore(). open() has to come first, since records are read and
 * written through `_fd`.
 */
#include "dm_journal.h"

#include <crc32/crc32.h>
#include <tav_platform_common/posix.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{
// "<store>.journal" on the heap (free it), or null.
char *journal_path(const char *store_path, const char *suffix)
{
	const size_t n = strlen(store_path);
	const size_t m = strlen(suffix);
	char *path = static_cast<char *>(malloc(n + m + 1));

	if (path != nullptr) {
		memcpy(path, store_path, n);
		memcpy(path + n, suffix, m + 1);
	}

	return path;
}

// Reads up to `length` bytes at `offset`: the count read, or -1.
ssize_t read_at(int fd, int32_t offset, uint8_t *buf, size_t length)
{
	if (tav_lseek(fd, offset, SEEK_SET) != offset) {
		return -1;
	}

	size_t got = 0;

	// One read may return fewer bytes than asked, so only the end of the file gives a short count.
	while (got < length) {
		const ssize_t n = tav_read(fd, buf + got, length - got);

		if (n < 0) {
			return -1;
		}

		if (n == 0) {
			break;
		}

		got += (size_t)n;
	}

	return (ssize_t)got;
}

// Writes all `length` bytes at `offset` and flushes them: 0 or -1.
int write_at(int fd, int32_t offset, const void *buf, size_t length)
{
	if (tav_lseek(fd, offset, SEEK_SET) != offset || tav_write(fd, buf, length) != (ssize_t)length) {
		return -1;
	}

	return tav_fsync(fd) == 0 ? 0 : -1;
}
} // namespace

int SlotJournal::open(const char *store_path)
{
	char *path = journal_path(store_path, SUFFIX);

	if (path == nullptr) {
		return -1;
	}

	_fd = tav_open(path, O_RDWR | O_CREAT, 0666);
	free(path);
	_pending = false;
	return _fd >= 0 ? 0 : -1;
}

void SlotJournal::close()
{
	if (_fd >= 0) {
		tav_close(_fd);
		_fd = -1;
	}
}

uint32_t SlotJournal::checksum(const Record &r)
{
	return crc32(reinterpret_cast<const uint8_t *>(&r), offsetof(Record, crc));
}

int SlotJournal::write_record(const void *data, size_t length)
{
	return _fd >= 0 ? write_at(_fd, 0, data, length) : -1;
}

int SlotJournal::recover(int store_fd, size_t store_size)
{
	if (_fd < 0) {
		return -1;
	}

	if (read_at(_fd, 0, reinterpret_cast<uint8_t *>(&_record), sizeof(_record)) != (ssize_t)sizeof(_record)) {
		return 0;   // empty or cut short: nothing was under way
	}

	// The offset is compared first because the subtraction would wrap for an offset beyond the
	// store: of 62560 bytes, offset 62548 leaves 12.
	const bool whole = _record.magic == MAGIC && _record.key == DM_COMPAT_KEY
			   && _record.length <= sizeof(_record.bytes) && _record.offset <= store_size
			   && _record.length <= store_size - _record.offset && _record.crc == checksum(_record);

	if (!whole) {
		return 0;
	}

	_pending = true;
	return restore(store_fd);
}

int SlotJournal::save(int store_fd, int32_t offset, size_t length)
{
	if (_fd < 0 || offset < 0 || length > sizeof(_record.bytes)) {
		return -1;
	}

	// Bytes past the end of the store file stay zero: if 20 of 60 exist, the other 40 are kept as
	// zeros and `length` is still 60.
	memset(&_record, 0, sizeof(_record));
	const ssize_t got = read_at(store_fd, offset, _record.bytes, length);

	if (got < 0) {
		return -1;
	}

	_record.magic = MAGIC;
	_record.offset = (uint32_t)offset;
	_record.key = DM_COMPAT_KEY;
	_record.length = (uint16_t)length;
	_record.crc = checksum(_record);
	_pending = true;
	return write_record(&_record, sizeof(_record));
}

int SlotJournal::discard()
{
	// Zeroing `magic` alone is enough for recover() to ignore the record.
	const uint32_t none = 0;

	if (write_record(&none, sizeof(none)) < 0) {
		return -1;
	}

	_pending = false;
	return 0;
}

int SlotJournal::restore(int store_fd)
{
	// The store is flushed before the journal is voided; in the other order, a power cut in
	// between would lose the only copy of the old bytes.
	if (write_at(store_fd, (int32_t)_record.offset, _record.bytes, _record.length) < 0) {
		return -1;
	}

	return discard();
}

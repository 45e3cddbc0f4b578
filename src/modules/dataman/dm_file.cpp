// The file back end: the image in a file (by default on the SD card) that
// keeps its slots across restarts. Each write is on the medium before the
// caller is released.

#include "dm_backend.h"
#include "dm_journal.h"

#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace
{

SlotJournal g_journal;

int &store_fd() { return dm_operations_data.file.fd; }

// Seeks to the slot: 0, or -1 (logged unless silent) when the seek failed or
// landed elsewhere.
int seek_slot(int32_t offset, const char *what)
{
	const off_t r = tav_lseek(store_fd(), offset, SEEK_SET);

	if (r == offset) {
		return 0;
	}

	if (!dm_operations_data.silence) {
		if (r < 0) {
			TAV_ERR("file %s lseek failed %d", what, errno);

		} else {
			TAV_ERR("file %s lseek failed, incorrect offset %d vs %d", what, (int)r, (int)offset);
		}
	}

	return -1;
}

// One attempt to store `len` bytes of the slot image at `offset`: 0 or -1.
int write_slot_once(int32_t offset, const uint8_t *slot, size_t len)
{
	if (seek_slot(offset, "write") < 0) {
		return -1;
	}

	const ssize_t n = tav_write(store_fd(), slot, len);

	if (n < 0) {
		TAV_ERR("file write failed %d", errno);
		return -1;
	}

	if ((size_t)n != len) {
		TAV_ERR("file write failed, wrote %d bytes, expected %zu", (int)n, len);
		return -1;
	}

	return tav_fsync(store_fd()) == 0 ? 0 : -1;
}

ssize_t file_write(dm_item_t item, unsigned index, const void *buf, size_t count)
{
	const int32_t offset = dm_slot_offset(item, index, count);

	if (offset < 0) {
		return offset;
	}

	uint8_t slot[DM_MAX_SLOT_SIZE];
	const size_t len = dm_build_slot(slot, buf, count);

	// The bytes to be overwritten are kept first: a write cut short by a
	// power cut or a failure is undone, now or at the next start.
	if (g_journal.save(store_fd(), offset, len) < 0) {
		TAV_ERR("file write failed %d", errno);
		return -1;
	}

	for (int attempt = 0; attempt < 2; attempt++) {
		if (write_slot_once(offset, slot, len) == 0) {
			if (g_journal.discard() == 0) {
				return (ssize_t)count;
			}

			// Kept, the old bytes would come back at the next start: the
			// write counts as failed, and is undone now.
			break;
		}
	}

	g_journal.restore(store_fd());
	return -1;
}

ssize_t file_read(dm_item_t item, unsigned index, void *buf, size_t count)
{
	const int32_t offset = dm_slot_offset(item, index, count);

	if (offset < 0) {
		return offset;
	}

	uint8_t slot[DM_MAX_SLOT_SIZE];
	const size_t len = count + DM_SLOT_HEADER_SIZE;
	// Silent reads are not retried either.
	const int attempts = dm_operations_data.silence ? 1 : 2;

	for (int attempt = 0; attempt < attempts; attempt++) {
		if (seek_slot(offset, "read") < 0) {
			continue;
		}

		const ssize_t n = tav_read(store_fd(), slot, len);

		if (n < 0) {
			if (!dm_operations_data.silence) {
				TAV_ERR("file read failed %d", errno);
			}

			continue;
		}

		if (n == 0) {
			return 0;   // beyond the end of the file: an empty slot
		}

		if ((size_t)n < DM_SLOT_HEADER_SIZE + slot[0]) {
			// A slot cut short by the end of the file holds no whole record.
			return slot[0] == 0 ? 0 : -1;
		}

		return dm_take_record(slot, buf, count);
	}

	return -1;
}

int file_clear(dm_item_t item)
{
	if (item >= DM_KEY_NUM_KEYS) {
		return -1;
	}

	// A write undone by a journal record that is still pending must not
	// come back over the cleared slots at the next start.
	if (g_journal.pending() && g_journal.restore(store_fd()) < 0) {
		return -1;
	}

	int result = 0;

	for (unsigned i = 0; i < g_per_item_max_index[item]; i++) {
		const int32_t offset = calculate_offset(item, i);

		if (tav_lseek(store_fd(), offset, SEEK_SET) != offset) {
			result = -1;
			break;
		}

		uint8_t length = 0;
		const ssize_t n = tav_read(store_fd(), &length, 1);

		if (n < 1) {
			// The end of the file (or an unreadable slot): nothing further is stored.
			result = n == 0 ? 0 : -1;
			break;
		}

		if (length != 0) {
			const uint8_t zero = 0;

			if (tav_lseek(store_fd(), offset, SEEK_SET) != offset || tav_write(store_fd(), &zero, 1) != 1) {
				result = -1;
				break;
			}
		}
	}

	tav_fsync(store_fd());
	return result;
}

// Whether the file at the path holds this layout's compatibility record.
bool compatible_file(const char *path)
{
	const int fd = tav_open(path, O_RDONLY);

	if (fd < 0) {
		return false;
	}

	store_fd() = fd;
	dataman_compat_s compat{};
	dm_operations_data.silence = true;
	const ssize_t n = file_read(DM_KEY_COMPAT, 0, &compat, sizeof(compat));
	dm_operations_data.silence = false;
	tav_close(fd);
	store_fd() = -1;
	return n == (ssize_t)sizeof(compat) && compat.key == DM_COMPAT_KEY;
}

// Undoes a write that the end of the last run (a power cut) interrupted.
void recover_interrupted_write(const char *path, size_t max_offset)
{
	const int fd = tav_open(path, O_RDWR);

	if (fd >= 0) {
		g_journal.recover(fd, max_offset);
		tav_close(fd);
	}
}

int file_initialize(size_t max_offset)
{
	const char *path = k_data_manager_device_path;

	if (g_journal.open(path) < 0) {
		TAV_WARN("Could not open data manager file %s", path);
		return -1;
	}

	recover_interrupted_write(path, max_offset);

	if (!compatible_file(path)) {
		tav_unlink(path);
		g_journal.discard();
	}

	const int fd = tav_open(path, O_RDWR | O_CREAT, 0666);

	if (fd < 0) {
		g_journal.close();
		TAV_WARN("Could not open data manager file %s", path);
		return -1;
	}

	if (tav_lseek(fd, (off_t)max_offset, SEEK_SET) != (off_t)max_offset) {
		tav_close(fd);
		g_journal.close();
		TAV_WARN("Could not seek data manager file %s", path);
		return -1;
	}

	store_fd() = fd;
	const dataman_compat_s compat{DM_COMPAT_KEY};
	const ssize_t n = file_write(DM_KEY_COMPAT, 0, &compat, sizeof(compat));

	if (n != (ssize_t)sizeof(compat)) {
		TAV_ERR("Failed writing compat: %d", (int)n);
	}

	tav_fsync(fd);
	dm_operations_data.running.store(true);
	return 0;
}

void file_shutdown()
{
	g_journal.close();
	tav_close(store_fd());
	store_fd() = -1;
	dm_operations_data.running.store(false);
}

} // namespace

const dm_operations_t dm_file_operations = {
	file_write,
	file_read,
	file_clear,
	file_initialize,
	file_shutdown,
	dm_wait,
};

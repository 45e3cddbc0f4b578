#pragma once

// The storage back ends of the store (a file, or a block of RAM) behind one
// operation table. Only the dataman task calls them, one at a time.

#include "dm_layout.h"

#include <tav_platform_common/atomic.h>

#include <semaphore.h>
#include <stddef.h>
#include <sys/types.h>

typedef struct dm_operations_t {
	// count (written), -1 or -E2BIG
	ssize_t (*write)(dm_item_t item, unsigned index, const void *buf, size_t count);
	// stored length (0: empty slot), -1 or -E2BIG
	ssize_t (*read)(dm_item_t item, unsigned index, void *buf, size_t count);
	// 0 or -1
	int (*clear)(dm_item_t item);
	// Opens the storage of `max_offset` bytes and sets `running`: 0 or -1.
	int (*initialize)(size_t max_offset);
	// Closes the storage and clears `running`.
	void (*shutdown)();
	int (*wait)(sem_t *sem);
} dm_operations_t;

extern const dm_operations_t dm_file_operations;
extern const dm_operations_t dm_ram_operations;

// The state of the back end in use.
struct dm_operations_data_t {
	union {
		struct {
			int fd;
		} file;
		struct {
			uint8_t *data;
			uint8_t *data_end;   // the last byte of the block
		} ram;
	};
	tav::atomic_bool running{false};   // the back end is ready; every public call checks it
	bool silence{false};               // no read-error messages (compatibility check)
};

extern dm_operations_data_t dm_operations_data;

// The file of the file back end (a heap copy).
extern char *k_data_manager_device_path;

// Builds a slot image in `slot` (header plus `count` payload bytes); the
// number of bytes to store.
size_t dm_build_slot(uint8_t *slot, const void *buf, size_t count);

// Takes the record out of a stored slot image: the stored length (0 for an
// empty slot, nothing copied), or -1 when it does not fit in `count`.
ssize_t dm_take_record(const uint8_t *slot, void *buf, size_t count);

// The back ends' wait: a plain semaphore wait (again after a signal).
int dm_wait(sem_t *sem);

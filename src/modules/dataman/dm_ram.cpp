// The RAM back end: the image in one heap block, lost when the store stops.

#include "dm_backend.h"

#include <tav_platform_common/log.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// The slot's first byte for a record of `count` bytes into *slot: 0, or
// -1 (also when the slot does not start inside the block) or -E2BIG.
int ram_slot(dm_item_t item, unsigned index, size_t count, uint8_t **slot)
{
	const int32_t offset = dm_slot_offset(item, index, count);

	if (offset < 0) {
		return offset;
	}

	*slot = dm_operations_data.ram.data + offset;
	return *slot <= dm_operations_data.ram.data_end ? 0 : -1;
}

ssize_t ram_write(dm_item_t item, unsigned index, const void *buf, size_t count)
{
	uint8_t *slot = nullptr;
	const int r = ram_slot(item, index, count, &slot);

	if (r < 0) {
		return r;
	}

	dm_build_slot(slot, buf, count);
	return (ssize_t)count;
}

ssize_t ram_read(dm_item_t item, unsigned index, void *buf, size_t count)
{
	uint8_t *slot = nullptr;
	const int r = ram_slot(item, index, count, &slot);

	if (r < 0) {
		return r;
	}

	return dm_take_record(slot, buf, count);
}

int ram_clear(dm_item_t item)
{
	if (item >= DM_KEY_NUM_KEYS) {
		return -1;
	}

	for (unsigned i = 0; i < g_per_item_max_index[item]; i++) {
		uint8_t *slot = nullptr;

		if (ram_slot(item, i, 0, &slot) < 0) {
			return -1;
		}

		slot[0] = 0;
	}

	return 0;
}

int ram_initialize(size_t max_offset)
{
	uint8_t *data = static_cast<uint8_t *>(malloc(max_offset));

	if (data == nullptr) {
		TAV_WARN("Could not allocate %u bytes of memory", (unsigned)max_offset);
		return -1;
	}

	memset(data, 0, max_offset);
	dm_operations_data.ram.data = data;
	dm_operations_data.ram.data_end = data + max_offset - 1;
	dm_operations_data.running.store(true);
	return 0;
}

void ram_shutdown()
{
	dm_operations_data.running.store(false);
	free(dm_operations_data.ram.data);
	dm_operations_data.ram.data = nullptr;
	dm_operations_data.ram.data_end = nullptr;
}

} // namespace

const dm_operations_t dm_ram_operations = {
	ram_write,
	ram_read,
	ram_clear,
	ram_initialize,
	ram_shutdown,
	dm_wait,
};

/*
 * Maps an item and index to a byte offset through two per-item tables and the running sums in
 * `g_key_offsets`, which are all zero, so that the areas overlap, until dm_compute_offsets() has
 * run.
 */
#include "dm_layout.h"

#include <errno.h>

const unsigned g_per_item_max_index[DM_KEY_NUM_KEYS] = {
	DM_KEY_SAFE_POINTS_MAX,
	DM_KEY_FENCE_POINTS_MAX,
	DM_KEY_WAYPOINTS_OFFBOARD_0_MAX,
	DM_KEY_WAYPOINTS_OFFBOARD_1_MAX,
	DM_KEY_MISSION_STATE_MAX,
	DM_KEY_COMPAT_MAX,
};

const unsigned g_per_item_size[DM_KEY_NUM_KEYS] = {
	DM_SLOT_HEADER_SIZE + sizeof(mission_safe_point_s),
	DM_SLOT_HEADER_SIZE + sizeof(mission_fence_point_s),
	DM_SLOT_HEADER_SIZE + sizeof(mission_item_s),
	DM_SLOT_HEADER_SIZE + sizeof(mission_item_s),
	DM_SLOT_HEADER_SIZE + sizeof(mission_s),
	DM_SLOT_HEADER_SIZE + sizeof(dataman_compat_s),
};

static unsigned g_key_offsets[DM_KEY_NUM_KEYS];

void dm_compute_offsets()
{
	unsigned offset = 0;

	for (unsigned i = 0; i < DM_KEY_NUM_KEYS; i++) {
		// Safe points take 8 * 28 = 224 bytes, so fence points start at 224 and the first mission
		// bank at 224 + 64 * 36 = 2528.
		g_key_offsets[i] = offset;
		offset += g_per_item_max_index[i] * g_per_item_size[i];
	}
}

int32_t calculate_offset(dm_item_t item, unsigned index)
{
	if (item >= DM_KEY_NUM_KEYS || index >= g_per_item_max_index[item]) {
		return -1;
	}

	return (int32_t)(g_key_offsets[item] + index * g_per_item_size[item]);
}

size_t dm_payload_capacity(dm_item_t item)
{
	return item < DM_KEY_NUM_KEYS ? g_per_item_size[item] - DM_SLOT_HEADER_SIZE : 0;
}

int32_t dm_slot_offset(dm_item_t item, unsigned index, size_t count)
{
	const int32_t offset = calculate_offset(item, index);

	// Tested first because an invalid item has capacity 0, so a non-empty record would otherwise
	// give -E2BIG instead of -1.
	if (offset < 0) {
		return -1;
	}

	return count > dm_payload_capacity(item) ? -E2BIG : offset;
}

#pragma once

// Where each slot of the store lies. The storage image is the item areas
// back to back; a slot is a 4-byte header (byte 0: the stored length, 0 for
// an empty slot; bytes 1..3: zero) followed by the item's payload capacity.

#include "dataman.h"

#include <stddef.h>
#include <stdint.h>

constexpr size_t DM_SLOT_HEADER_SIZE = 4;
constexpr size_t DM_MAX_SLOT_SIZE = DM_SLOT_HEADER_SIZE + sizeof(mission_item_s);

// Slots per item type.
extern const unsigned g_per_item_max_index[DM_KEY_NUM_KEYS];
// Slot size (header plus payload) per item type.
extern const unsigned g_per_item_size[DM_KEY_NUM_KEYS];

// The bytes of the whole image: 62,560.
constexpr size_t dm_total_size()
{
	return 8u * (DM_SLOT_HEADER_SIZE + sizeof(mission_safe_point_s))
	       + 64u * (DM_SLOT_HEADER_SIZE + sizeof(mission_fence_point_s))
	       + 2u * 500u * (DM_SLOT_HEADER_SIZE + sizeof(mission_item_s))
	       + DM_SLOT_HEADER_SIZE + sizeof(mission_s)
	       + DM_SLOT_HEADER_SIZE + sizeof(dataman_compat_s);
}
static_assert(dm_total_size() == 62560, "store image size");

// Fills the item offsets (running sums of slots times slot size).
void dm_compute_offsets();

// The slot's byte offset in the image, or -1 for an item above 5 or an index
// at or above the item's slot count.
int32_t calculate_offset(dm_item_t item, unsigned index);

// The payload capacity of an item (0 for an item above 5).
size_t dm_payload_capacity(dm_item_t item);

// The offset of the slot for a record of `count` bytes: as calculate_offset,
// or -E2BIG when `count` exceeds the item's payload capacity.
int32_t dm_slot_offset(dm_item_t item, unsigned index, size_t count);

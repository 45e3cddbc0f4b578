#pragma once

// The mission item store: missions, geofence, safe points and the mission
// state in fixed-size typed slots, kept in a file on the SD card or in RAM
// and served by the `dataman` task. Every call blocks the calling task until
// the task has served it; requests are served one at a time in the order in
// which they arrived, so each read, write or clear is atomic.
//
// Results: -1 when the store is not running or is stopping, the item or the
// index is out of range, or the storage failed; -E2BIG when `count` exceeds
// the item's payload capacity.

#include "mission_items.h"

#include <uORB/topics/mission.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Item types.
typedef enum : uint8_t {
	DM_KEY_SAFE_POINTS = 0,           // 0: mission_stats_entry_s, 1..n: mission_safe_point_s
	DM_KEY_FENCE_POINTS = 1,          // 0: mission_stats_entry_s, 1..n: mission_fence_point_s
	DM_KEY_WAYPOINTS_OFFBOARD_0 = 2,  // mission bank 0: mission_item_s at its sequence number
	DM_KEY_WAYPOINTS_OFFBOARD_1 = 3,  // mission bank 1
	DM_KEY_MISSION_STATE = 4,         // mission_s: the active bank, its length, the current item
	DM_KEY_COMPAT = 5,                // dataman_compat_s
	DM_KEY_NUM_KEYS = 6,
} dm_item_t;

// Slots per item type.
enum {
	DM_KEY_SAFE_POINTS_MAX = 8,
	DM_KEY_FENCE_POINTS_MAX = 64,
	DM_KEY_WAYPOINTS_OFFBOARD_0_MAX = 500,
	DM_KEY_WAYPOINTS_OFFBOARD_1_MAX = 500,
	DM_KEY_MISSION_STATE_MAX = 1,
	DM_KEY_COMPAT_MAX = 1,
};

// The compatibility key of this layout: the version in the upper 32 bits,
// the record sizes combined in the lower ones.
constexpr uint64_t DM_COMPAT_VERSION = 2;
constexpr uint64_t DM_COMPAT_KEY = (DM_COMPAT_VERSION << 32)
				   | ((uint64_t)sizeof(mission_item_s) << 24)
				   | ((uint64_t)sizeof(mission_s) << 16)
				   | ((uint64_t)sizeof(mission_stats_entry_s) << 12)
				   | ((uint64_t)sizeof(mission_fence_point_s) << 8)
				   | ((uint64_t)sizeof(mission_safe_point_s) << 4)
				   | (uint64_t)sizeof(dataman_compat_s);
static_assert(DM_COMPAT_KEY == 0x0000000238106188ull, "record sizes changed: the store layout changed");

// Reads slot `index` of `item` into buf (`count`: the record size): the
// stored length (0 for an empty slot, nothing copied), or -1 (also when the
// stored record is longer than `count`), or -E2BIG.
ssize_t dm_read(dm_item_t item, unsigned index, void *buf, size_t count);

// Writes `count` bytes into slot `index` of `item`: `count`, -E2BIG or -1.
// A write of 0 bytes empties the slot. The write is on the medium when the
// call returns.
ssize_t dm_write(dm_item_t item, unsigned index, const void *buf, size_t count);

// Empties every slot of `item`: 0 or -1.
int dm_clear(dm_item_t item);

// The item locks (DM_KEY_FENCE_POINTS and DM_KEY_MISSION_STATE only) let a
// task exclude other holders of the same lock for a sequence of requests.
// They do not guard single requests. dm_lock waits, dm_trylock does not:
// 0 when taken; -1 when held elsewhere (trylock), and -1 with errno EINVAL
// when the store is not running, is stopping, or the item has no lock. A
// task waiting in dm_lock when the store stops is woken with that failure.
int dm_lock(dm_item_t item);
int dm_trylock(dm_item_t item);
// Releases a taken lock; nothing in the cases in which dm_lock fails.
void dm_unlock(dm_item_t item);

extern "C" int dataman_main(int argc, char *argv[]);

// Link modes: their names, the words of the start option and each mode's default streams.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum MAVLINK_MODE : uint8_t {
	MAVLINK_MODE_NORMAL = 0,
	MAVLINK_MODE_CUSTOM,
	MAVLINK_MODE_ONBOARD,
	MAVLINK_MODE_OSD,
	MAVLINK_MODE_MAGIC,
	MAVLINK_MODE_CONFIG,
	MAVLINK_MODE_IRIDIUM,
	MAVLINK_MODE_MINIMAL,
	MAVLINK_MODE_EXTVISION,
	MAVLINK_MODE_EXTVISIONMIN,
	MAVLINK_MODE_GIMBAL,
	MAVLINK_MODE_ONBOARD_LOW_BANDWIDTH,
	MAVLINK_MODE_UAVIONIX,
	MAVLINK_MODE_COUNT
};

// "Normal", "Custom", ...; "Unknown" at or above MAVLINK_MODE_COUNT.
const char *mavlink_mode_name(unsigned mode);

// The mode of a "-m" word ("custom", "onboard" or "camera", ...); false for an unknown
// word ("normal" included: mode 0 is given as a number or by leaving -m out).
bool mavlink_mode_of_word(const char *word, MAVLINK_MODE *mode);

struct DefaultStream {
	const char *name;
	float rate_hz;   // -1: unlimited
};

// The index-th default stream of a mode, in the order they are configured; null past the
// last one (at once for a mode without defaults or outside 0..12).
const DefaultStream *mavlink_mode_default_stream(unsigned mode, size_t index);

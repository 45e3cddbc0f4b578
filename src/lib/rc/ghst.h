#pragma once

// GHST receiver stream decoder (420000 baud 8N1): frames
// [address][length][type][payload][CRC-8 DVB-S2]. RC frames (types
// 0x10..0x1F, length 12) carry four primary channels and, by type, four
// auxiliary channels or the link RSSI; other frames are skipped by length.

#include <stdint.h>

#define GHST_FRAME_SIZE_MAX 18
#define GHST_CHANNELS 16

enum class ghst_frame_type_t : uint8_t {
	rc_channels_5_8 = 0x10,
	rc_channels_9_12 = 0x11,
	rc_channels_13_16 = 0x12,
	rc_channels_rssi = 0x13,
	rc_last = 0x1F,
	battery_pack = 0x23,
	gps_primary = 0x25,
	gps_secondary = 0x26,
};

// 420000 baud 8N1; the parser starts unsynchronised, all remembered channel
// values become 65535 and the link RSSI unknown (-1). 0 or -1.
int ghst_config(int fd);

// Decodes the received bytes. `values` starts as the remembered values, so
// channels the last frames did not carry keep theirs. True if at least one
// RC frame was decoded; rssi then gets the last link RSSI (-1 before any).
bool ghst_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, int8_t *rssi,
		uint16_t *num_values, uint16_t max_channels);

// Telemetry frame writers: multi-byte values little-endian, `offset` moves on.
void ghst_write_uint8_t(uint8_t *buf, int &offset, uint8_t value);
void ghst_write_uint16_t(uint8_t *buf, int &offset, uint16_t value);
void ghst_write_int32_t(uint8_t *buf, int &offset, int32_t value);

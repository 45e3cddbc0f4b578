#pragma once

// SBUS receiver stream decoder: 25-byte frames of 16 channels of 11 bits,
// two digital channels and the receiver's frame-lost and failsafe flags, at
// 100000 baud 8E2. One receiver at a time (file-level state).

#include <stdint.h>

#define SBUS_FRAME_SIZE 25

// Sets the port to 100000 baud 8E2 (single-wire mode when asked) and resets
// the decoder. 0 or -1.
int sbus_config(int fd, bool singlewire);

// Decodes the received bytes. True when a frame was decoded in them; then
// values, num_values, failsafe and frame_drop are set. frame_drops gets the
// drop counter on every call.
bool sbus_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		bool *sbus_failsafe, bool *sbus_frame_drop, unsigned *frame_drops, uint16_t max_channels);

// Frames dropped since the last sbus_config.
unsigned sbus_dropped_frames();

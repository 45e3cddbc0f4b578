#pragma once

// DSM (satellite receiver) stream decoder: 16-byte frames, separated by a
// gap of more than 5 ms, of seven 16-bit channel words in a 10- or 11-bit
// format that is guessed from the stream. One receiver at a time.

#include <stdint.h>

#define DSM_FRAME_SIZE 16
#define DSM_MAX_CHANNELS 20

// Opens the port (once) read-write and non-blocking, resets the decoder and
// configures the port. The descriptor, or -1.
int dsm_init(const char *device);
// 115200 baud 8N1; the partial frame is dropped and the format guessed anew.
int dsm_config(int fd);
// Closes the port dsm_init opened.
void dsm_deinit();

// Decodes the received bytes. True when fresh values were produced: every
// channel of the detected layout received in the last 50 ms. rssi_percent
// (may be null) gets 127 when the frame carries no signal strength.
bool dsm_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
	       bool *dsm_11_bit, unsigned *frame_drops, int8_t *rssi_percent, uint16_t max_channels);

#pragma once

// SUMD / SUMH receiver stream decoder, one byte at a time: header 0xA8, a
// status byte, the channel count and big-endian channel words in 1/8 us,
// closed by a CRC-16 (SUMD) or an 8-bit sum (SUMH).

#include <stdint.h>

#define SUMD_MAX_CHANNELS 32

// Results of sumd_decode.
#define SUMD_PACKET_COMPLETE 0
#define SUMD_IN_PROGRESS 1
#define SUMD_NOT_SYNCHRONISED 3
#define SUMD_CHECKSUM_ERROR 4

// Feeds one byte. On a complete packet: rx_count counts up, rssi is 100, and
// the channel count, values and failsafe flag are set.
int sumd_decode(uint8_t byte, uint8_t *rssi, uint8_t *rx_count, uint16_t *channel_count, uint16_t *channels,
		uint16_t max_chan_count, bool *failsafe);

// Prints every decoder state change on the console when set.
extern bool sumd_debug;

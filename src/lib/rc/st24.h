#pragma once

// ST24 receiver stream decoder, one byte at a time: 0x55 0x55, a length, a
// packet type, the data and a CRC-8 (polynomial 0x07) over length, type and
// data. Channel packets carry 12 or 24 channels of 12 bits.

#include <stdint.h>

#define ST24_MAX_LENGTH 66

// Results of st24_decode.
#define ST24_PACKET_COMPLETE 0
#define ST24_IN_PROGRESS 1
#define ST24_UNKNOWN_PACKET 2
#define ST24_NOT_SYNCHRONISED 3
#define ST24_CHECKSUM_ERROR 4
#define ST24_GPS_PACKET 5

// Feeds one byte. On a complete channel packet: rssi (0..100), the lost
// packet count, the channel count and the values are set.
int st24_decode(uint8_t byte, uint8_t *rssi, uint8_t *lost_count, uint16_t *channel_count, uint16_t *channels,
		uint16_t max_chan_count);

// CRC-8, polynomial 0x07, from 0, over a buffer.
uint8_t st24_common_crc8(const uint8_t *data, unsigned len);

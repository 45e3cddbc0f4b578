#pragma once

// CRSF receiver stream decoder (420000 baud 8N1): frames
// [address][length][type][payload][CRC-8 DVB-S2] with the length counting
// type, payload and CRC. RC channel frames (type 0x16) are decoded, the
// other frames skipped by their length.

#include <stdint.h>

#define CRSF_FRAME_SIZE_MAX 30
#define CRSF_CHANNELS 16

enum class crsf_frame_type_t : uint8_t {
	gps = 0x02,
	battery_sensor = 0x08,
	link_statistics = 0x14,
	rc_channels_packed = 0x16,
	attitude = 0x1E,
	flight_mode = 0x21,
};

// 420000 baud 8N1; the parser starts unsynchronised. 0 or -1.
int crsf_config(int fd);

// Decodes the received bytes. True if at least one RC channel frame was
// decoded; then values and num_values hold the last one.
bool crsf_parse(uint64_t now, const uint8_t *frame, unsigned len, uint16_t *values, uint16_t *num_values,
		uint16_t max_channels);

// CRC-8 with polynomial 0xD5, no reflection, no final XOR: one byte on, and
// over a buffer from 0.
uint8_t crc8_dvb_s2(uint8_t crc, uint8_t a);
uint8_t crc8_dvb_s2_buf(const uint8_t *buf, int len);

// Telemetry frame writers: multi-byte values big-endian, `offset` moves on.
void write_uint8_t(uint8_t *buf, int &offset, uint8_t value);
void write_uint16_t(uint8_t *buf, int &offset, uint16_t value);
void write_uint24_t(uint8_t *buf, int &offset, int value);
void write_int32_t(uint8_t *buf, int &offset, int32_t value);

// The channel value (about 988..2012) of an 11-bit CRSF channel.
uint16_t crsf_channel_value(unsigned raw);

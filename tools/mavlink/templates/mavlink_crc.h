// The frame checksum: CRC-16/MCRF4XX (the X.25 polynomial 0x1021, bit-reversed as 0x8408,
// start value 0xFFFF, no final inversion), computed a byte at a time.
#pragma once

#include <cstdint>

#define X25_INIT_CRC 0xFFFF

static inline void crc_init(uint16_t *crc_accum)
{
	*crc_accum = X25_INIT_CRC;
}

// Folds one byte into the running checksum. The eight shift-and-xor steps of the reflected
// polynomial collapse into these shifts of the mixed byte.
static inline void crc_accumulate(uint8_t data, uint16_t *crc_accum)
{
	uint8_t tmp = static_cast<uint8_t>(data ^ static_cast<uint8_t>(*crc_accum & 0xFF));
	tmp = static_cast<uint8_t>(tmp ^ (tmp << 4));
	*crc_accum = static_cast<uint16_t>((*crc_accum >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
}

static inline void crc_accumulate_buffer(uint16_t *crc_accum, const uint8_t *buf, uint16_t length)
{
	for (uint16_t i = 0; i < length; i++) {
		crc_accumulate(buf[i], crc_accum);
	}
}

static inline uint16_t crc_calculate(const uint8_t *buf, uint16_t length)
{
	uint16_t crc;
	crc_init(&crc);
	crc_accumulate_buffer(&crc, buf, length);
	return crc;
}

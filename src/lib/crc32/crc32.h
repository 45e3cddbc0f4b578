#pragma once

// CRC-32 with the reflected polynomial 0xEDB88320, table-driven, without a
// final inversion. The caller picks the initial value, so that a CRC can be
// chained over several chunks: crc32part(b, n, crc32part(a, m, 0)) equals the
// CRC of a followed by b. The CRC of "123456789" from 0 is 0x2DFD2D88.

#include <stddef.h>
#include <stdint.h>

// Continues the CRC `crc32val` over `len` bytes of `src`.
uint32_t crc32part(const uint8_t *src, size_t len, uint32_t crc32val);

// The CRC of `len` bytes of `src`, starting from 0.
uint32_t crc32(const uint8_t *src, size_t len);

#pragma once

// The board's identity read from the microcontroller: its 96-bit unique id,
// the 18-byte GUID derived from it, and the chip model and revision.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAV_GUID_BYTE_LENGTH 18

// The three unique-id words, word 0 from the lowest address.
void board_get_uuid32(uint32_t words[3]);

// Fills the GUID: 0x00, 0x01, four zero bytes, then unique-id words 2, 1 and 0,
// each most significant byte first. Returns its length (18).
int board_get_tav_guid(uint8_t guid[TAV_GUID_BYTE_LENGTH]);

// Writes the GUID as lower-case hexadecimal digits into buffer: a buffer too
// short for all 36 digits gets the last bytes that fit (two digits each).
// Always terminated when size > 0; returns the number of digits written.
int board_get_tav_guid_formated(char *buffer, int size);

// The chip's revision id, or 0xFFFF when the revision is unknown. *rev gets
// the revision letter, *revstr the chip model and, when errata is given,
// *errata a known restriction of this chip revision or null.
int board_mcu_version(char *rev, const char **revstr, const char **errata);

#ifdef __cplusplus
}
#endif

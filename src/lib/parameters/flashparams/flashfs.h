#pragma once

/**
 * @file flashfs.h
 *
 * A small log-structured store of named entries in sectors of the on-chip
 * flash. Each entry is a 16-byte header (magic, flag, CRC-32, size, 4-byte
 * token) followed by the data and 0xFF padding to a multiple of 4. A new
 * version of an entry is programmed into blank space after the newest one,
 * and only then are the older versions invalidated by zeroing their flag
 * (the CRC does not cover the flag, so they can still be jumped over). A
 * sector is erased only when no blank space is left; the caller may be told
 * just before, to keep a copy elsewhere.
 *
 * A power cut while an entry is written or the old one retired leaves the
 * old or the new version readable: lookups return the newest entry whose
 * CRC checks out, and a damaged entry is skipped word by word. A cut during
 * an erase loses what the sector held; with a single sector that is every
 * version, unless the caller kept a copy elsewhere when told of the erase.
 *
 * Calls are not thread-safe; the parameter layer serialises them.
 */

#include <stddef.h>
#include <stdint.h>

// sector_descriptor_t: one flash sector; a map ends with an entry whose address is 0.
#include <tav_platform_common/board_common.h>

/** The four bytes naming an entry. */
struct flash_file_token_t {
	char n[4];
};

/** The entry of the parameters. */
constexpr flash_file_token_t parameters_token{{'p', 'a', 'r', 'm'}};

/** Values of the header's flag field. */
enum flash_flags_t : uint16_t {
	SizeMask = 3,         // padding bytes at the end of the entry
	MaskEntry = 0xFFFC,   // the flag without the padding count
	BlankEntry = 0xFFFF,  // erased flash
	ValidEntry = 0xA5AC,
	ErasedEntry = 0x0000, // superseded
};

/** Called just before a sector holding data is erased. */
typedef void (*flashfs_before_erase_t)(void *arg);

/**
 * Takes the sector map and an optional static working buffer (null: one is
 * allocated per write). The sectors are erased when they hold neither the
 * parameters' entry nor room for an empty one. 0, or a negative errno
 * (-ENXIO without a map, or the erase's error).
 */
int parameter_flashfs_init(const sector_descriptor_t *map, uint8_t *buffer, uint16_t size);

/**
 * Points *data at the newest valid entry's data (in flash) and sets *size to
 * its length. Returns that length, -ENXIO without a map, -ENOENT if none.
 */
int parameter_flashfs_read(flash_file_token_t token, uint8_t **data, size_t *size);

/**
 * Reserves a working buffer for *size data bytes, with room for the header
 * in front and the padding behind, filled with 0xFF; *buffer points at the
 * data part. With a static buffer *size becomes its data capacity.
 * 0, -ENXIO without a map, -ENOMEM.
 */
int parameter_flashfs_alloc(flash_file_token_t token, uint8_t **buffer, size_t *size);

/** Frees a working buffer that was allocated (a static one is kept). */
void parameter_flashfs_free();

/**
 * Stores `size` data bytes from a working buffer as the newest entry of
 * the token, invalidating the older ones once it is written. When a sector
 * must be erased first, before_erase (if given) is called just before.
 * Returns the data bytes written, or a negative errno (-ENXIO without a
 * map, -ENOSPC when the entry is larger than a sector, -EIO when the new
 * entry does not read back intact, or the flash primitive's error).
 */
int parameter_flashfs_write(flash_file_token_t token, uint8_t *buffer, size_t size,
			    flashfs_before_erase_t before_erase = nullptr, void *arg = nullptr);

/** Erases every sector of the map. 0, or the first negative error. */
int parameter_flashfs_erase();

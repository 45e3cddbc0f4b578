#pragma once

// The board manifest: a list of typed entries describing what the board
// carries beyond its fixed wiring. The only entry type is MTD (memory
// technology devices: external memories divided into partitions). A board
// without such memories lists one MTD entry with no configuration, and the
// default MTD configuration names no device, so applying it creates nothing.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
	MFT = 0,  // the manifest itself (not an entry type)
	MTD = 1,  // memory technology devices
} tav_manifest_types_e;

typedef struct {
	tav_manifest_types_e type;
	const void *pmft;  // the entry's configuration, or null for the type's default
} tav_mft_entry_s;

typedef struct {
	uint32_t nmft;
	const tav_mft_entry_s *mfts;
} tav_mft_s;

// One partition of an external memory: its device path and size in blocks.
typedef struct {
	const char *path;
	uint32_t nblocks;
} tav_mtd_part_t;

// One external memory and the partitions made on it.
typedef struct {
	uint32_t bus_type;  // 1 SPI, 2 I2C
	uint32_t devid;
	uint32_t npart;
	const tav_mtd_part_t *partd;
} tav_mtd_entry_t;

typedef struct {
	uint8_t nconfigs;
	const tav_mtd_entry_t *const *entries;
} tav_mtd_manifest_t;

// The board's manifest.
const tav_mft_s *board_get_manifest(void);

// Applies every entry of the manifest (null accepted); an entry that fails
// reports itself and the others are still applied. Returns 0.
int tav_mft_configure(const tav_mft_s *mft);

// Creates the partitions of an MTD configuration (null: the default, which
// names no device). 0 when there is nothing to create; this platform has no
// driver for external memories, so a configuration naming devices is
// refused with -ENODEV.
int tav_mtd_config(const tav_mtd_manifest_t *mft_mtd);

#ifdef __cplusplus
}
#endif

// The board manifest: no external memories, so one MTD entry with the
// default (empty) configuration.

#include <tav_platform_common/tav_manifest.h>

namespace
{
const tav_mft_entry_s mtd_entry{MTD, nullptr};
const tav_mft_s board_manifest{1, &mtd_entry};
} // namespace

extern "C" const tav_mft_s *board_get_manifest(void)
{
	return &board_manifest;
}

// Applying the board manifest.

#include <tav_platform_common/log.h>
#include <tav_platform_common/tav_manifest.h>

#include <errno.h>
#include <stddef.h>

namespace
{
// What a board without external memories has.
const tav_mtd_manifest_t default_mtd_config{0, nullptr};
} // namespace

extern "C" int tav_mtd_config(const tav_mtd_manifest_t *mft_mtd)
{
	const tav_mtd_manifest_t *mtd = mft_mtd != nullptr ? mft_mtd : &default_mtd_config;

	if (mtd->nconfigs == 0) {
		return 0;
	}

	TAV_ERR("no driver for external memories: %u devices not set up", (unsigned)mtd->nconfigs);
	return -ENODEV;
}

extern "C" int tav_mft_configure(const tav_mft_s *mft)
{
	if (mft == nullptr) {
		return 0;
	}

	for (uint32_t i = 0; i < mft->nmft; i++) {
		const tav_mft_entry_s &entry = mft->mfts[i];

		// An entry that cannot be applied has reported itself; the others still are.
		if (entry.type == MTD) {
			(void)tav_mtd_config(static_cast<const tav_mtd_manifest_t *>(entry.pmft));
		}
	}

	return 0;
}

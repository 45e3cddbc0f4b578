// The flash sector of the parameter store: page 1, 16 KiB, just after the
// boot loader.

#include <tav_platform_common/board_common.h>

const sector_descriptor_t board_flash_sector_map[] = {
	{1, 16 * 1024, 0x08004000},
	{0, 0, 0},
};

// The reset path of the board: boot-loader marker, safe outputs, system reset.

#include <tav_arch/board_reset.h>

#include <nuttx/arch.h>
#include <nuttx/board.h>
#include <tav_arch/chip.h>
#include <tav_arch/stm32_memorymap.h>

namespace
{

// The boot loader's hand-shake words, by reset mode.
constexpr uint32_t modes[] = {
	RTC_BKP_MARKER_CLEAR,
	RTC_BKP_MARKER_BOOT_TO_BL,
	RTC_BKP_MARKER_BOOT_TO_VALID_APP,
	RTC_BKP_MARKER_CAN_BL,
	RTC_BKP_MARKER_RTC_BOOT_FWOK,
};

} // namespace

extern "C" int board_configure_reset(enum reset_mode_e mode, uint32_t arg)
{
	if (static_cast<unsigned>(mode) >= sizeof(modes) / sizeof(modes[0])) {
		return -1;
	}

	uint32_t marker = modes[mode];

	if (mode == BOARD_RESET_MODE_CAN_BL) {
		marker |= arg & ~0xFFu;
	}

	// The backup domain takes writes only while its access is enabled.
	modifyreg32(STM32_PWR_CR, 0, PWR_CR_DBP);
	putreg32(marker, STM32_RTC_BKP0R);
	modifyreg32(STM32_PWR_CR, PWR_CR_DBP, 0);
	return 0;
}

extern "C" int board_reset(int status)
{
	if (status == 1) {
		board_configure_reset(BOARD_RESET_MODE_BOOT_TO_BL, 0);
	}

	board_on_reset(status);
	up_systemreset();
	return 0;
}

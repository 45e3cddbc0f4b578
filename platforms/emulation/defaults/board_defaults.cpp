// Board hooks for a build that links no board: the emulation calls them, a
// board's own definitions take their place. They are weak, so that a board
// that defines only some of them links with the rest.
#include <nuttx/arch.h>
#include <nuttx/board.h>

extern "C" {

__attribute__((weak)) void stm32_boardinitialize(void)
{
}

__attribute__((weak)) int board_app_initialize(uintptr_t arg)
{
	(void)arg;
	// What a board's initialisation does for the card: bind the SD slot.
	return mmcsd_spislotinitialize(0, 0, nullptr);
}

__attribute__((weak)) int board_reset(int status)
{
	(void)status;
	up_systemreset();
	return 0;
}

// No board: nothing to record; the OS resets after the hook.
__attribute__((weak)) void board_crashdump(uintptr_t currentsp, struct tcb_s *tcb, const char *filename, int lineno)
{
	(void)currentsp;
	(void)tcb;
	(void)filename;
	(void)lineno;
}

// No board: no outputs to make safe.
__attribute__((weak)) void board_on_reset(int status)
{
	(void)status;
}

// No firmware to wait for: the board resets at once.
__attribute__((weak)) int board_reboot_request(int to_bootloader)
{
	return board_reset(to_bootloader);
}

} // extern "C"

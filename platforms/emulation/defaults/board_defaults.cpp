// Board hooks for a build that links no board: the emulation calls them, a
// board's own definitions take their place.
#include <nuttx/arch.h>
#include <nuttx/board.h>

extern "C" {

int board_app_initialize(uintptr_t arg)
{
	(void)arg;
	// What a board's initialisation does for the card: bind the SD slot.
	return mmcsd_spislotinitialize(0, 0, nullptr);
}

int board_reset(int status)
{
	(void)status;
	up_systemreset();
	return 0;
}

} // extern "C"

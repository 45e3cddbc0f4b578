// Board control requests and the system reset.
#include <emulation/os/crash.h>
#include <emulation/os/host.h>

#include <cerrno>
#include <emulation/board.h>
#include <emulation/rtc_backup.h>
#include <nuttx/arch.h>
#include <nuttx/board.h>
#include <sys/boardctl.h>

extern "C" {

int boardctl(unsigned int cmd, uintptr_t arg)
{
	int r;

	switch (cmd) {
	case BOARDIOC_INIT:
		r = board_app_initialize(arg);
		break;

	case BOARDIOC_RESET:
		r = board_reset((int)arg);
		break;

	case BOARDIOC_POWEROFF:
		r = -ENOSYS;
		break;

	default:
		r = -ENOTTY;
		break;
	}

	if (r < 0) {
		errno = -r;
		return -1;
	}

	return r;
}

void up_systemreset(void)
{
	// The boot-loader marker selects the exit status the supervisor sees.
	bool to_bl = emu::backup::read(0) == RTC_BKP_MARKER_BOOT_TO_BL;

	// From the crash path nothing more may run: no flushing, no hooks.
	if (emu::crash::active()) {
		emu::crash::finish(to_bl ? 0x42 : 0x52);
	}

	emu::board_end(to_bl ? 0x42 : 0x52);
}

} // extern "C"

#pragma once

// Bringing up the chip for one instance: the OS side reads the instance
// directory and its configuration, then hands them over here at boot, before
// stm32_boardinitialize. This maps the identity registers (attached to the
// register dispatch once per process) and the parameter flash window, and
// opens the flash and backup-SRAM images. A board booted again in the same
// process needs chip_close first.

#include <stdint.h>
#include <time.h>

namespace emu
{

struct ChipConfig {
	const char *instance_dir{nullptr};     // holds flash.bin and bbsram.bin
	uint32_t uid[3] {};                    // unique id words, lowest address first
	uint32_t idcode{0x10070413};           // debug unit IDCODE
	void (*reset_hook)(){nullptr};         // ends the boot at a flash power cut; null: exit status 0x52
	void (*rtc_now)(struct timespec *){nullptr};  // backup-SRAM write times; null: CLOCK_REALTIME
	uint32_t flash_granularity{1};         // write alignment the flash insists on, bytes
};

// 0, -EINVAL without an instance directory, or the first failure of opening
// an image (what was opened before it is closed again).
int chip_configure(const ChipConfig &cfg);

// Writes the flash and backup-SRAM images to their files (the reset path).
void chip_flush();

// Closes the images and frees the flash window (tests; a reboot is a new process).
void chip_close();

} // namespace emu

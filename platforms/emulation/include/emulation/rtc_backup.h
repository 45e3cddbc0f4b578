#pragma once

// RTC backup registers: 20 words in the instance's rtc_backup.bin. Register 0
// carries the reset marker shared by the firmware and the boot loader.

#include <stdint.h>

// Marker words in backup register 0 (the boot loader's hand-shake).
#define RTC_BKP_MARKER_CLEAR 0x00000000u
#define RTC_BKP_MARKER_BOOT_TO_BL 0x4c4f4144u        // stay in the boot loader
#define RTC_BKP_MARKER_BOOT_TO_VALID_APP 0x41505031u // boot the application
#define RTC_BKP_MARKER_CAN_BL 0x43414e00u            // CAN boot loader, low byte = node id
#define RTC_BKP_MARKER_RTC_BOOT_FWOK 0x46574f4bu     // last firmware start was good

#define RTC_BKP_COUNT 20
#define RTC_BKP_BASE 0x40002850u // RTC_BKP0R
#define PWR_BASE 0x40007000u
#define PWR_CR_DBP (1u << 8)     // backup-domain write access

namespace emu
{
namespace backup
{
// Loads rtc_backup.bin of the instance (zeros when absent) and registers the
// register models (RTC backup registers, PWR).
void load(const char *instance_dir);
// Writes the registers back to rtc_backup.bin.
void flush();
uint32_t read(int index);
// Direct write (the boot-loader stub and tests), not gated by PWR.
void write(int index, uint32_t value);
} // namespace backup
} // namespace emu

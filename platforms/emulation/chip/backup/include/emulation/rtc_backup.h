#pragma once

// RTC backup registers: 20 words in the instance's rtc_backup.bin. Register 0
// carries the reset marker shared by the firmware and the boot loader.

#include <stdint.h>
#include <tav_arch/board_reset.h>       // the marker words
#include <tav_arch/stm32_memorymap.h>   // the registers' addresses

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

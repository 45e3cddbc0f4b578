#pragma once

// Board-initialisation failures injected from instance.conf, one key per
// failing call ("fail.<name> = 1"; 0 or absent: no failure):
//
//   fail.spi1, fail.spi3  stm32_spibus_initialize(1 / 3) returns null
//   fail.sd_slot          mmcsd_spislotinitialize returns -ENODEV
//   fail.console_buf      registering "/dev/console_buf" fails with -ENOMEM
//   fail.dma_pool         gran_initialize returns null
//   fail.flash_params     the parameter sector is worn out: it holds no entry
//                         and no blank space, and erasing it fails with -EIO
//                         (its contents are lost)
//
// Each makes the named call fail, so that the firmware's own error path runs.

namespace emu
{
namespace failures
{
// Applies the instance's fail.* keys, clearing those it does not name.
// Unknown names and values are reported and ignored. After the chip's images
// are open, before the firmware starts.
void configure();
} // namespace failures

// gran_initialize returns null while set.
void gran_fail_initialize(bool fail);
} // namespace emu

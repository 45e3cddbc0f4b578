#pragma once

// The chip's identity registers, reached through getreg32: the 96-bit unique
// id at 0x1FFF7A10 (three words) and the debug unit at 0xE0042000 (IDCODE,
// read-only; CR, APB1_FZ, APB2_FZ, plain read/write). Each instance takes its
// values from its configuration. Writing the unique id is a fatal emulation
// error; writes to IDCODE are ignored, as on the chip. Accesses of any width
// and alignment read the bytes at the address, little-endian.

#include <stdint.h>

namespace emu
{

constexpr uint32_t UID_BASE = 0x1FFF7A10;
constexpr uint32_t DBGMCU_BASE = 0xE0042000;
constexpr uint32_t IDCODE_DEFAULT = 0x10070413;  // device 0x413, revision 0x1007

// Values to answer with (before configuration: uid 0, IDCODE_DEFAULT).
void uid_configure(const uint32_t uid[3], uint32_t idcode);

// Registers both windows with the register dispatch.
void uid_attach();

} // namespace emu

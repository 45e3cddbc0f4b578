#pragma once

// For a test's fake of the emulation, included by exactly one of its files:
// defines what the inline mask path of emulation/irq.h shares, with the
// out-of-line flag set for good, so every mask call reaches the fake's own
// emu::mask::save_out_of_line() and restore_out_of_line().

#include <emulation/irq.h>

#include <cstdio>
#include <cstdlib>

namespace emu
{
namespace mask
{
uint32_t g_word = kFree;
__thread irqstate_t t_depth = 0;
uint8_t g_out_of_line = 1;

void wake_waiter()
{
	std::fputs("fake emulation: a waiter on the lock word, which the fake never takes\n", stderr);
	std::abort();
}
} // namespace mask
} // namespace emu

#pragma once

namespace emu
{
namespace irq
{
// Stops the interrupt thread and forgets every handler and clock event.
void shutdown();
// Interrupt-mask nesting depth of the calling thread.
int mask_depth();
// Threads waiting for the interrupt mask (another thread holds it).
int mask_waiters();
// Sends every later mask call of every thread out of line, where a crashing
// thread is left unmasked: set by the crash path before it masks.
void mask_out_of_line();
} // namespace irq
} // namespace emu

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
} // namespace irq
} // namespace emu

#pragma once

// The processor's fault status registers (system control block, 0xE000ED28:
// CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR), which the board's crash hook reads.
// The crash capture fills them from the host signal that stands for the fault.

#include <signal.h>
#include <stdint.h>

namespace emu
{
namespace fault_regs
{
constexpr uint32_t kBase = 0xE000ED28u;

// Attaches the registers to the register dispatch (once per process).
void attach();
// All registers zero (a new boot).
void reset();
// Sets what the processor would have latched for the fault that `sig`
// stands for. Async-signal-safe.
void record(int sig, const siginfo_t *info);
} // namespace fault_regs
} // namespace emu

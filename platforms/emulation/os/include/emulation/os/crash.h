#pragma once

// Crash capture of a board process. A fault of an emulated task or thread
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) is caught on a signal stack of
// the thread's own, taken from the stack arena, so that it lies in the board's
// RAM range as the interrupt stack does on the board. The handler maps the
// host registers into an exception context, latches the fault status
// registers and calls the board's crash hook, which records the crash in the
// battery-backed SRAM and resets; the reset then ends the process at once.
// Only async-signal-safe calls are made on that path: stores into memory (the
// SRAM image is a shared mapping of its file), writes to the console, _exit.
// Faults of other threads, and all faults while capture is off (a board in a
// test process), go to the handler that was there before.

namespace emu
{
namespace crash
{
// Installs the handlers (once per process). `before_exit` (async-signal-safe,
// may be null) runs just before the process exits from the crash path.
void enable(void (*before_exit)());

// Signal stack of the calling emulated thread: set up at its start, given
// back at its end. Nothing while capture is off.
void thread_begin();
void thread_end();

// True on the thread whose crash is being recorded.
bool active();

// Ends the process from the crash path with `status`.
[[noreturn]] void finish(int status);
} // namespace crash
} // namespace emu

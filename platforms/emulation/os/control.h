#pragma once

// The control interface of a board process: a Unix socket in the instance
// directory (mode 0600) carrying one request per line, `verb args...`,
// answered by one line, `ok [values]` or `err <text>`.
//
//   time                      emulated time in µs
//   time advance <us>         simulated clock: run for <us>, answer the time reached
//   time run-until <us>       simulated clock: run until <us>
//   console write <text>      type <text> on the console (escapes \n \r \t \\ \xHH)
//   console read              console output since the last read (escaped likewise)
//   tasks                     one pid/name/priority/state/stack/used record per task
//   sd state <absent|present|unmountable|readonly|full>
//   sd free <bytes>
//   sd fault <eio|short|enospc> <n>    (enospc: after n more bytes)
//   gpio get <pin>            the pin's level, 0 or 1 (pins as "PB3")
//   gpio set <pin> <0|1>      drive a pin from outside (refused for a push-pull output)
//   reset                     end the boot as a reset does (exit 0x52)

#include <string>

namespace emu
{
namespace control
{
// Answers one request line (without its newline).
std::string handle(const std::string &request);
// Serves the socket at `path` on a host thread. 0 or -errno.
int start(const std::string &path);
} // namespace control
} // namespace emu

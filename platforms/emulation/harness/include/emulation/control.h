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
//   flash cut-after <bytes> [<skip>]  the next flash write (after <skip> whole ones)
//                             stops after <bytes>, then a power cut
//   flash cut-erase [<bytes>] the next erase clears only <bytes> (default half), then a power cut
//   flash dump                the parameter sector in hex
//   gpio get <pin>            the pin's level, 0 or 1 (pins as "PB3")
//   gpio set <pin> <0|1>      drive a pin from outside (refused for a push-pull output)
//   reset                     end the boot as a reset does (exit 0x52)
// and the verbs other rooms add (add_handler).

#include <string>
#include <vector>

namespace emu
{
namespace control
{
// Requests of another room of the emulation: `verb` (not a built-in one)
// goes to `handler` with the request's words; it answers "ok ..." or "err ...".
using Handler = std::string (*)(const std::vector<std::string> &words);
void add_handler(const char *verb, Handler handler);

// Answers one request line (without its newline).
std::string handle(const std::string &request);
// Serves the socket at `path` on a host thread. 0 or -errno.
int start(const std::string &path);
} // namespace control
} // namespace emu

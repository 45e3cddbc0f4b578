#pragma once

// The process console, "/dev/console": input comes from a host reader (the
// process's standard input) or from a test, output goes to a sink.

#include <functional>
#include <stddef.h>
#include <string>

namespace emu
{
namespace console
{
using Sink = std::function<void(const char *data, size_t n)>;

void set_sink(Sink sink);
// Bytes typed on the console (any thread).
void input(const char *data, size_t n);
// No more input: readers see end of file.
void input_eof();
// Forgets buffered input and the end-of-file mark (board shutdown).
void reset();
// The console is a terminal in raw mode (the shell echoes).
void set_terminal(bool terminal);
bool terminal();
// Writes to the console output (what a task's write to /dev/console does).
void output(const char *data, size_t n);
} // namespace console
} // namespace emu

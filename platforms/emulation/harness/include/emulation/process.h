#pragma once

namespace emu
{
// The board process's entry: parses the options, boots, and returns the exit
// status when the boot ends.
int process_main(int argc, char *argv[]);
} // namespace emu

#pragma once

// A minimal console shell used until the full interpreter is linked: it runs
// builtin commands and `echo`, skips comments, and reports unknown commands.

namespace emu
{
namespace fallback_shell
{
int run_file(const char *path);
int interactive();
} // namespace fallback_shell
} // namespace emu

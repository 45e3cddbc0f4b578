#pragma once

// The builtin-application table the board was built with. Set at boot from
// the generated table, so that the emulation library itself does not need it.

#include <nuttx/lib/builtin.h>

namespace emu
{
const builtin_s *builtin_table();
void set_builtin_table(const builtin_s *table);
const builtin_s *find_builtin(const char *name);
} // namespace emu

#pragma once

// Between the parts of the fake OS: the file part runs inline tasks, with
// the caller's descriptors saved around them; the task part only knows the
// runner, so that tests without files do not link the file part.

#include <emulation/task.h>

namespace fake_os
{
namespace detail
{
using InlineRunner = int (*)(emu::task_main_t entry, int argc, char *argv[]);

// Null: spawned tasks run on threads of their own.
void set_inline_runner(InlineRunner runner);
} // namespace detail
} // namespace fake_os

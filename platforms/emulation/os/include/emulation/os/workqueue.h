#pragma once

#include <sys/types.h>

namespace emu
{
namespace workqueue
{
// Starts both queue threads (with the given pids, -1 for any).
int start(pid_t hp_pid, pid_t lp_pid);
// Forgets queued work and the threads (board shutdown, after the tasks ended).
void reset();
} // namespace workqueue
} // namespace emu

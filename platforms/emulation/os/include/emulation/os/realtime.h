#pragma once

// Real-time scheduling of the board's threads (--realtime). Off by default:
// priorities are then only recorded. When on, every board thread runs under
// SCHED_FIFO at its emulated priority scaled to the host's range, the
// process is pinned to one CPU, and RLIMIT_RTTIME ends a real-time thread
// that runs too long without blocking.

#include <pthread.h>
#include <stddef.h>

namespace emu
{
namespace realtime
{
// CPU time a real-time thread may use without blocking: past the soft limit
// it gets SIGXCPU, past the hard one SIGKILL.
constexpr unsigned long kRtTimeSoftUs = 1000000;
constexpr unsigned long kRtTimeHardUs = 2000000;

// Turns real-time scheduling on, before the board's threads start. True when
// on; false when the host does not allow it, with priorities only recorded.
// Either way `msg` receives a line that says what was done.
bool enable(char *msg, size_t len);

// Turns it off again (the calling thread keeps its policy).
void disable();

bool enabled();

// The host SCHED_FIFO priority for an emulated priority 0..255.
int host_priority(int priority);

// Gives a board thread the policy for its emulated priority; nothing while off.
void apply(pthread_t thread, int priority);
} // namespace realtime
} // namespace emu

#pragma once

// The one emulated time source. Every sleep, timed wait, poll time-out and
// peripheral event goes through it, so that a simulated clock stepped by a
// test can stand in for the host's monotonic clock.

#include <stdint.h>

namespace emu
{

// Emulated microseconds since the process (the board) started.
uint64_t now_us();

// An event on the emulated clock. Its callback runs on the interrupt thread,
// holding the interrupt-mask lock, when the clock reaches `at_us`. The record
// belongs to the caller and must stay alive while scheduled.
struct ClockEvent {
	uint64_t at_us{0};
	void (*fn)(void *arg){nullptr};
	void *arg{nullptr};
	bool scheduled{false};
	ClockEvent *next{nullptr};
};

// (Re)schedules the event at `at_us` (a time already past runs at once).
void clock_schedule(ClockEvent *ev, uint64_t at_us, void (*fn)(void *), void *arg);
// Unschedules the event; harmless when it is not scheduled.
void clock_cancel(ClockEvent *ev);

} // namespace emu

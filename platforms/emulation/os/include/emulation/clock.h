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

namespace emu
{
// Selects the clock and restarts emulated time at 0 (simulated: time moves
// only through clock_advance/clock_run_until). Fails while tasks exist.
bool clock_configure(bool simulated);
bool clock_simulated();
// Simulated clock: waits until every emulated thread is blocked in an
// emulated wait and interrupts are idle, jumps to the earliest deadline, runs
// what became due, and repeats until the target; returns the time reached.
uint64_t clock_advance(uint64_t us);
uint64_t clock_run_until(uint64_t t_us);
// Waits until every emulated thread is blocked (time does not move).
void clock_settle();
// The virtual real-time clock, ns since the epoch.
uint64_t rtc_now_ns();
void rtc_set_ns(uint64_t epoch_ns);
} // namespace emu

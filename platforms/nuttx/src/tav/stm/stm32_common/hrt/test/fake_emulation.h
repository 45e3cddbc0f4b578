#pragma once

// A deterministic single-threaded stand-in for the emulation's clock,
// interrupts and register dispatch, for unit tests of the timer code and the
// TIM3 model. Time moves only through run_until/advance; clock events run in
// time order (equal times in scheduling order) holding the mask; a raised
// interrupt runs its handler synchronously as soon as the mask is released
// and no handler is running, as a single-core interrupt controller would.

#include <stdint.h>

namespace fake
{

// Time `start_us`; no events, handlers, pending interrupts or peripherals; mask released.
void reset(uint64_t start_us = 0);

// Runs every event due up to `t_us` and its interrupts, then sets the time to
// `t_us` (time never goes back).
void run_until(uint64_t t_us);
void advance(uint64_t us);
uint64_t now();

// Nesting depth of the interrupt-mask lock.
unsigned mask_depth();

// How often the handler of `irq` has run since reset.
unsigned irq_count(int irq);

} // namespace fake

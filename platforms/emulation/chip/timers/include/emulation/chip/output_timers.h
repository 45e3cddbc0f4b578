#pragma once

// Model of the output timers TIM1 and TIM8 (advanced, 16-bit, 168 MHz) and
// TIM2 (general-purpose, 32-bit, 84 MHz) that drive the board's 8 outputs.
//
// Time is analytic: a period lasts (PSC+1)(ARR+1) input-clock ticks. An
// update event (counter overflow or EGR.UG) latches the buffered PSC, ARR
// (with CR1.ARPE) and CCRx (with OCxPE) and starts a period. The counter runs
// only while CR1.CEN is set and the timer's clock is enabled in the RCC
// model (TIM1: APB2 bit 0, TIM2: APB1 bit 0, TIM8: APB2 bit 1).
//
// At the start of every period each output whose channel is in PWM mode 1
// (or 2), enabled (CCxE, or CCxNE for the complementary pins of outputs 0 and
// 1), with the main-output enable (BDTR.MOE, TIM1/TIM8) and its pin in the
// right alternate function (AF1 outputs 0-5, AF3 outputs 6-7) and a non-zero
// compare value logs one pulse: its start, high time and period. CCxP
// (CCxNP) inverts the line. Runs of equal, back-to-back pulses are kept as
// one entry with a count. OneShot is the same mechanism with ARR all ones:
// EGR.UG fires a pulse, and the wrap-around fires the next one.
//
// Compare/capture flags raise the timer's capture interrupt (vectors 43, 44,
// 62) while their DIER bit is set. All state is kept under the
// interrupt-mask lock.

#include <stddef.h>
#include <stdint.h>

namespace emu
{

constexpr uint32_t TIM1_BASE = 0x40010000;
constexpr uint32_t TIM8_BASE = 0x40010400;
constexpr uint32_t TIM2_BASE = 0x40000000;
constexpr int TIM1_CC_IRQ = 43;
constexpr int TIM2_IRQ = 44;
constexpr int TIM8_CC_IRQ = 62;

constexpr unsigned OUTPUT_TIMERS = 3;   // board order: TIM1, TIM2, TIM8
constexpr unsigned OUTPUT_CHANNELS = 8;

// Entries kept per output; older ones are dropped.
constexpr size_t PULSE_LOG_DEPTH = 512;

// `count` back-to-back pulses, the first starting at `start_ns`.
struct PulseRun {
	uint64_t start_ns;   // emulated time
	uint64_t high_ns;
	uint64_t period_ns;
	uint32_t count;

	uint64_t last_start_ns() const { return start_ns + (count - 1) * period_ns; }
};

// Registers the three timers with the register dispatch and listens to RCC.
void output_timers_attach();

// Every timer back to its reset state, pulse logs empty.
void output_timers_reset();

// Copies up to `max` runs of an output, oldest first; returns how many.
size_t pulse_log(unsigned output, PulseRun *out, size_t max);

// The latest run of an output; false when it never pulsed.
bool pulse_last(unsigned output, PulseRun *out);

// Pulses of an output that started at or after `since_ns`.
uint64_t pulses_since(unsigned output, uint64_t since_ns);

// Empties the pulse logs.
void pulse_log_clear();

// A register of a board timer (0 TIM1, 1 TIM2, 2 TIM8) as the firmware would
// read it, without side effects; the buffered value for PSC, ARR and CCRx.
uint32_t output_timer_register(unsigned timer, uint32_t offset);

// The output's pin level now (the line idles low).
bool output_line_high(unsigned output);

} // namespace emu

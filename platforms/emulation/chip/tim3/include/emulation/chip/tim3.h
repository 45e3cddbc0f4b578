#pragma once

// Model of the STM32F4's TIM3 (general-purpose, 16-bit, up-counting), the
// timer behind the firmware's clock and callouts and its PPM input capture.
//
// The counter runs in phase with the emulated clock from reset:
//   CNT = (now_us * 84 MHz / (PSC + 1) + phase) mod (ARR + 1),
// so with PSC 83 and ARR 0xFFFF it reads the emulated microseconds mod 65536.
// Writing CNT or EGR.UG shifts the phase; PSC and ARR take effect at once.
// Channels 1 and 2 compare (CCxS 00: CCxIF when the counter reaches CCRx,
// while CR1.CEN is set) or capture (CCxS selecting TI2, the PPM line on PB5:
// CCRx latches the counter, CCxIF, CCxOF when CCxIF was still set; reading
// CCRx clears CCxIF). TI1 has nothing connected. SR clears by writing 0.
// DIER.CC1IE/CC2IE raise the TIM3 interrupt. Anything else the model does not
// cover (other registers written with non-zero values, update interrupts,
// preload, input prescalers, channels 3-4) is a fatal emulation error.
//
// Register accesses, clock events and edge injection all run under the
// interrupt-mask lock; the model calls the clock and raise_irq holding it.

#include <stddef.h>
#include <stdint.h>

namespace emu
{

constexpr uint32_t TIM3_BASE = 0x40000400;
constexpr uint32_t TIM3_SIZE = 0x400;
constexpr uint64_t TIM3_CLOCK_HZ = 84000000;  // APB1 timer clock

// Vector number of the TIM3 global interrupt: the 16 processor exceptions,
// then interrupt-controller position 29.
constexpr int TIM3_IRQ = 16 + 29;

// Most PPM edges that may wait to be captured.
constexpr size_t TIM3_MAX_QUEUED_EDGES = 8192;

// A level change of the PPM line. The line idles high (pull-up); every edge
// toggles it, in time order.
struct PpmEdge {
	uint64_t at_us;   // emulated time of the edge
	bool overflow;    // report a lost edge before this one (CCxOF on its capture)
};

// Registers the model with the register dispatch at TIM3_BASE.
void tim3_attach();

// Reset state: registers at their reset values, nothing scheduled, no queued
// edges, the PPM line high.
void tim3_reset();

// Queues PPM edges. Rejects the whole list (returns false) when an edge lies
// before the current emulated time or the queue would exceed its bound.
bool tim3_inject_ppm_edges(const PpmEdge *edges, size_t count);

// The first emulated time after `after_us` at which the counter, as now
// programmed, reaches `count` (UINT64_MAX when it never does: count > ARR).
// Turns the counter values of an edge list into times.
uint64_t tim3_time_of_count(uint32_t count, uint64_t after_us);

} // namespace emu

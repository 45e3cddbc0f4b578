#pragma once

// Model of the reset and clock control block (RCC): the peripheral
// clock-enable and reset registers as plain storage with their reset values.
// Peripheral models ask whether their clock is enabled; listeners hear of
// every change of the enable registers. Every write is logged (bus, value).

#include <stddef.h>
#include <stdint.h>

namespace emu
{

constexpr uint32_t RCC_BASE = 0x40023800;
constexpr uint32_t RCC_SIZE = 0x400;

enum class RccBus : uint8_t { AHB1, AHB2, AHB3, APB1, APB2 };

struct RccWrite {
	uint64_t at_us;
	RccBus bus;
	uint32_t value;  // the enable register after the write
};

void rcc_attach();

// Enable registers back to reset; log emptied. Listeners stay.
void rcc_reset();

bool rcc_clock_enabled(RccBus bus, unsigned bit);

// Called holding the interrupt-mask lock after an enable register changed.
using RccListener = void (*)(void *arg);
bool rcc_add_listener(RccListener fn, void *arg);  // at most 4

// The last writes to the enable registers, oldest first (at most 64 kept).
size_t rcc_write_log(RccWrite *out, size_t max);

} // namespace emu

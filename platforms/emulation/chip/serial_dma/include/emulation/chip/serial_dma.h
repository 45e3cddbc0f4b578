#pragma once

// The serial ports' receive DMA poll (stm32_serial_dma_poll, tav_arch/stm32_uart.h).
//
// The emulated ports have no receive DMA: their host reader threads put every
// byte into the port's receive buffer as it arrives, as a receive interrupt
// would, so the poll has nothing left to move. It counts its calls, so that a
// test can see the board's periodic poll running.

#include <stdint.h>

namespace emu
{
// Calls of stm32_serial_dma_poll since the last reset.
uint64_t serial_dma_polls();
void serial_dma_reset();
} // namespace emu

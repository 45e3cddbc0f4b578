#pragma once

// The STM32F4's serial ports: what the board calls besides the port devices.

#ifdef __cplusplus
extern "C" {
#endif

// Moves what the receive DMA of every serial port has brought in into the
// ports' receive buffers. The board calls it every millisecond from a timer
// callout, so that received bytes are seen without waiting for a full DMA
// buffer.
void stm32_serial_dma_poll(void);

#ifdef __cplusplus
}
#endif

// The serial receive DMA poll. See emulation/chip/serial_dma.h.

#include <emulation/chip/serial_dma.h>

#include <tav_arch/stm32_uart.h>

#include <atomic>

namespace emu
{
namespace
{
std::atomic<uint64_t> g_polls{0};
} // namespace

uint64_t serial_dma_polls()
{
	return g_polls.load();
}

void serial_dma_reset()
{
	g_polls = 0;
}
} // namespace emu

extern "C" void stm32_serial_dma_poll(void)
{
	emu::g_polls++;
}

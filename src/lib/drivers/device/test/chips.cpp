// Small chip models for the device-class tests.

#include "chips.h"

#include <emulation/chip/spi.h>

namespace test_chips
{

int I2cMemory::write(const uint8_t *d, size_t n, hrt_abstime)
{
	// Each write replaces the previous one, so tests see only the latest message.
	written.assign(d, d + n);
	return 0;
}

int I2cMemory::read(uint8_t *d, size_t n, hrt_abstime)
{
	for (size_t i = 0; i < n; i++) {
		d[i] = static_cast<uint8_t>(0xA0 + i);
	}

	return static_cast<int>(n);
}

void SpiComplement::begin(hrt_abstime)
{
	transactions++;
}

uint8_t SpiComplement::exchange(uint8_t mosi)
{
	received.push_back(mosi);
	// Sampled on each byte, so the flag tells of the last byte exchanged. A sent 0x0F is answered
	// with 0xF0.
	locked_during_exchange = emu::spi_settings(_bus).locked;
	return static_cast<uint8_t>(~mosi);
}

void SpiComplement::end(hrt_abstime)
{
}

} // namespace test_chips

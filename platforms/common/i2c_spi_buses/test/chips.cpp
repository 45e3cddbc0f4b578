// A tiny sensor chip for the driver-start tests.

#include "chips.h"

namespace test_chips
{

uint8_t Registers::read(uint8_t reg)
{
	switch (reg) {
	case REG_WHO_AM_I: return WHO_AM_I;

	// Returns the value before counting: the first read gives 0, and 255 is followed by 0.
	case REG_SAMPLE: return _sample++;

	default: return 0;
	}
}

int I2cSensorChip::write(const uint8_t *d, size_t n, hrt_abstime)
{
	// An empty write keeps the selected register.
	if (n > 0) {
		_address = d[0];
	}

	return 0;
}

int I2cSensorChip::read(uint8_t *d, size_t n, hrt_abstime)
{
	for (size_t i = 0; i < n; i++) {
		// The address does not advance, so a longer read repeats one register.
		d[i] = _registers.read(_address);
	}

	return static_cast<int>(n);
}

void SpiSensorChip::begin(hrt_abstime)
{
	_index = 0;
}

uint8_t SpiSensorChip::exchange(uint8_t mosi)
{
	// Only the first byte after begin() selects a register.
	if (_index++ == 0) {
		_address = mosi & 0x7f;
		return 0;
	}

	return _registers.read(_address);
}

void SpiSensorChip::end(hrt_abstime)
{
}

} // namespace test_chips

// A chip reached by register address. See emulation/sim/register_chip.h.

#include <emulation/sim/register_chip.h>

#include <emulation/mask_guard.h>

namespace emu
{
namespace sim
{

// Turns bus traffic into register accesses: the chip first catches up with the clock, then each
// data byte passes through busRead or busWrite, which a model can override. SPI keeps its decoded
// command from one exchange() to the next, while I2C keeps its pointer between messages, so a read
// continues where the preceding write left it.
void RegisterChip::set_absent(bool absent)
{
	MaskGuard guard;
	_absent = absent;
}

RegisterChip::Command RegisterChip::decodeSpi(uint8_t command) const
{
	// 0x8F reads from address 0x0F, and 0x0F writes to it.
	return Command{static_cast<uint8_t>(command & 0x7F), (command & 0x80) != 0, true};
}

void RegisterChip::begin(hrt_abstime now)
{
	_now = now;
	_first = true;

	if (!_absent) {
		catchUp(now);
	}
}

uint8_t RegisterChip::exchange(uint8_t mosi)
{
	if (_absent) {
		return 0xFF;
	}

	if (_first) {
		_first = false;
		_command = decodeSpi(mosi);
		return 0xFF;
	}

	uint8_t out = 0xFF;

	if (_command.read) {
		out = busRead(_command.address);

	} else {
		busWrite(_command.address, mosi);
	}

	if (_command.increment) {
		_command.address++;
	}

	return out;
}

void RegisterChip::end(hrt_abstime now)
{
	_now = now;
}

int RegisterChip::write(const uint8_t *d, size_t n, hrt_abstime now)
{
	if (_absent) {
		return -1;
	}

	_now = now;
	catchUp(now);

	if (n == 0) {
		return 0;
	}

	// A one-byte write stores nothing and only places the pointer for a following read.
	_pointer = d[0];

	for (size_t i = 1; i < n; i++) {
		busWrite(_pointer, d[i]);

		if (i2cIncrement()) {
			_pointer++;
		}
	}

	return static_cast<int>(n);
}

int RegisterChip::read(uint8_t *d, size_t n, hrt_abstime now)
{
	if (_absent) {
		return -1;
	}

	_now = now;
	catchUp(now);

	for (size_t i = 0; i < n; i++) {
		d[i] = busRead(_pointer);

		if (i2cIncrement()) {
			_pointer++;
		}
	}

	return static_cast<int>(n);
}

} // namespace sim
} // namespace emu

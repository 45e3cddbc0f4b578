#pragma once

// A chip reached by register address, on SPI, I2C or both, with a register
// file of its own (RegisterMap).
//
// SPI: the first byte of a transaction is the command (read bit and address,
// decoded by the chip); reads answer from the second byte on, writes store
// the second byte on. I2C: a write message sets the register pointer with
// its first byte and stores the rest; a read message answers from the
// pointer. After each byte the address moves on when the chip says so.
//
// Before each transaction or message the chip catches up with the clock
// (`catchUp`). Knob: an absent chip does not acknowledge on I2C and leaves
// the SPI data line released (0xFF).
//
// Bus calls arrive under the interrupt-mask lock; the knobs take it.

#include <emulation/sim/device.h>
#include <emulation/sim/register_map.h>

#include <stddef.h>
#include <stdint.h>

namespace emu
{
namespace sim
{

class RegisterChip : public SpiDevice, public I2cDevice, public RegisterMap
{
public:
	RegisterChip(const Register *table, size_t count) : RegisterMap(table, count) {}

	void set_absent(bool absent);
	bool absent() const { return _absent; }

	// SpiDevice.
	void begin(hrt_abstime now) override;
	uint8_t exchange(uint8_t mosi) override;
	void end(hrt_abstime now) override;

	// I2cDevice.
	int write(const uint8_t *d, size_t n, hrt_abstime now) override;
	int read(uint8_t *d, size_t n, hrt_abstime now) override;

protected:
	struct Command {
		uint8_t address;
		bool read;
		bool increment;
	};

	// The first SPI byte. By default bit 7 reads, the rest is the address,
	// and the address moves on.
	virtual Command decodeSpi(uint8_t command) const;

	// Whether I2C transfers move the address on after each byte.
	virtual bool i2cIncrement() const { return true; }

	// Brings the chip's state up to `now`; called before every transaction.
	virtual void catchUp(hrt_abstime now) { (void)now; }

	// A byte as the bus reads it (side effects such as clear-on-read go
	// here) and a byte the bus writes.
	virtual uint8_t busRead(uint8_t address) { return RegisterMap::read(address); }
	virtual void busWrite(uint8_t address, uint8_t value) { RegisterMap::write(address, value); }

	// Time of the transaction in progress.
	hrt_abstime now() const { return _now; }

private:
	hrt_abstime _now{0};
	bool _absent{false};

	// SPI transaction state.
	bool _first{true};
	Command _command{};

	uint8_t _pointer{0};
};

} // namespace sim
} // namespace emu

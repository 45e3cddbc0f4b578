#pragma once

// The interface between the bus models (chip/spi, chip/i2c) and the chip
// models that sit on them. A chip model derives from one or both, owns its
// register map, FIFO and data-ready line, and has no thread of its own: it
// catches up with the emulated clock on each bus transaction.
//
// Every call comes from a bus model holding the interrupt-mask lock.

#include <stddef.h>
#include <stdint.h>

typedef uint64_t hrt_abstime;

namespace emu
{
namespace sim
{

// One per (SPI bus, chip-select pin). Each period with the chip select low is
// one transaction.
class SpiDevice
{
public:
	virtual ~SpiDevice() = default;

	// Chip select went low.
	virtual void begin(hrt_abstime now) = 0;

	// One byte, full duplex: `mosi` in, the returned byte out at the same time.
	virtual uint8_t exchange(uint8_t mosi) = 0;

	// Chip select went high.
	virtual void end(hrt_abstime now) = 0;

	// The fastest clock the chip takes; the bus logs a violation above it.
	virtual uint32_t maxClockHz() const { return UINT32_MAX; }

	// The clock mode the chip needs (every chip of this board uses mode 3);
	// the bus logs a violation for any other.
	virtual uint8_t spiMode() const { return 3; }
};

// One per (I2C bus, 7-bit address). A transfer reaches the device as one
// call per message; a write followed by a read is a repeated start.
class I2cDevice
{
public:
	virtual ~I2cDevice() = default;

	// The bytes of a write message. Negative: the device does not
	// acknowledge (the transfer ends with an error).
	virtual int write(const uint8_t *d, size_t n, hrt_abstime now) = 0;

	// Fills a read message; returns the bytes given (the rest read as the
	// released bus, 0xFF) or a negative bus error.
	virtual int read(uint8_t *d, size_t n, hrt_abstime now) = 0;

	// A general call (address 0) with its command byte; ignored unless a
	// chip says otherwise.
	virtual void generalCall(uint8_t cmd) { (void)cmd; }
};

} // namespace sim
} // namespace emu

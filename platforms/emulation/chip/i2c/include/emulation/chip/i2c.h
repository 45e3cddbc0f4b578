#pragma once

// I2C buses 1..3 behind stm32_i2cbus_initialize (tav_arch/stm32_i2c.h), and
// their test side: message log, frequency record, reset count, fault knobs.
//
// A transfer runs its messages in order, each after a (repeated) start, on
// the chip models of the registry (emulation/sim/registry.h). An address with
// no model is not acknowledged: the transfer stops there with -ENXIO. A model
// refusing data (write < 0) or failing a read ends it with -EIO. A read that
// gets fewer bytes than asked fills the rest with 0xFF (the released bus).
// The general call (address 0, write) reaches every model on the bus, which
// acknowledges it if there is at least one. The message list is checked
// before anything goes out; 10-bit addresses are not supported (-EINVAL).
//
// Everything runs under the interrupt-mask lock, which also serialises
// transfers.

#include <stddef.h>
#include <stdint.h>

namespace emu
{

constexpr int I2C_BUS_COUNT = 3;
constexpr size_t I2C_LOG_DEPTH = 256;   // messages kept per bus
constexpr size_t I2C_LOG_BYTES = 32;    // data bytes kept per message

enum class I2cFault : uint8_t {
	NONE,
	NACK,      // the first address is not acknowledged: -ENXIO, nothing reaches the model
	TIMEOUT,   // the bus hangs at the first message: -ETIMEDOUT, nothing reaches the model
	CORRUPT,   // the first data byte of the last message is XORed with the mask
		   // (read data after the model answered, write data before it sees it)
};

// One message on the wire.
struct I2cMessageRecord {
	uint64_t at_us;
	uint32_t frequency;
	uint8_t addr;
	bool read;
	bool repeated_start;    // not the first message of its transfer
	bool general_call;
	uint8_t reached;        // general call: models that got it
	uint32_t length;
	uint8_t data[I2C_LOG_BYTES];  // the first bytes as they were on the wire (none kept on failure)
	int result;             // 0, or the error that ended the transfer here
};

// Buses back to reset: no handles held, logs, faults and counters cleared.
void i2c_reset();

// The next `transfers` transfers on the bus get the fault (NONE clears it).
void i2c_inject_fault(int bus, I2cFault kind, unsigned transfers, uint8_t xor_mask = 0x01);

// Copies up to `max` records, oldest first; returns how many.
size_t i2c_log(int bus, I2cMessageRecord *out, size_t max);

// Clock of the bus's last message (0 before any).
uint32_t i2c_frequency(int bus);

// Bus resets done.
unsigned i2c_resets(int bus);

// Handles currently held.
int i2c_handles(int bus);

} // namespace emu

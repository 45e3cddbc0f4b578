#pragma once

// An 8-bit register file for chip models: registers named by a table with
// their reset values and writable bits, the bus side (read/write as the
// driver sees them, with injected faults) and the model side (get/set of the
// true contents). A model derives from it, or keeps one per register bank,
// and reacts to writes in `written`.
//
// Faults per register: stuck (reads give a fixed value, writes change
// nothing) and flipped bits (reads give the contents XOR a mask). They
// survive reset() and go with clearFaults().

#include <stddef.h>
#include <stdint.h>

namespace emu
{
namespace sim
{

class RegisterMap
{
public:
	struct Register {
		uint8_t address;
		uint8_t reset_value;
		uint8_t writable;   // bits a bus write may change
	};

	// The table is copied; a repeated address keeps its last entry.
	RegisterMap(const Register *table, size_t count);
	virtual ~RegisterMap() = default;

	// Every register to its reset value.
	void reset();

	bool exists(uint8_t address) const { return (_known[address / 8] & (1u << (address % 8))) != 0; }

	// Bus side. Reading an unknown register gives 0.
	uint8_t read(uint8_t address) const;

	// Changes the writable bits and then calls written(address, value).
	// False (nothing happens) for an unknown register; a stuck register
	// takes the write without change and without the call.
	bool write(uint8_t address, uint8_t value);

	// Model side: the true contents, any bits, no faults, no call.
	uint8_t get(uint8_t address) const { return _value[address]; }
	void set(uint8_t address, uint8_t value) { _value[address] = value; }

	void setStuck(uint8_t address, uint8_t value);
	void setFlip(uint8_t address, uint8_t mask);
	void clearFaults();

protected:
	// After a bus write changed (or tried to change) a register. `value`
	// is the byte written, including bits that are not writable.
	virtual void written(uint8_t address, uint8_t value) { (void)address; (void)value; }

private:
	uint8_t _value[256] {};
	uint8_t _reset[256] {};
	uint8_t _writable[256] {};
	uint8_t _flip[256] {};
	uint8_t _stuck_value[256] {};
	uint8_t _known[32] {};
	uint8_t _stuck[32] {};
};

} // namespace sim
} // namespace emu

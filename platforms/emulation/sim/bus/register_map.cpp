// 8-bit register file for chip models. See emulation/sim/register_map.h.

#include <emulation/sim/register_map.h>

namespace emu
{
namespace sim
{
namespace
{

// Keeps the registers in arrays indexed directly by address, with one-bit-per-address sets for the
// known and the stuck ones. Faults are applied as a byte leaves or enters on the bus side and are
// not stored in the contents, so clearing them shows the true values again.
bool bit(const uint8_t *set, uint8_t address)
{
	return (set[address / 8] & (1u << (address % 8))) != 0;
}

void mark(uint8_t *set, uint8_t address, bool on)
{
	const uint8_t mask = static_cast<uint8_t>(1u << (address % 8));
	set[address / 8] = static_cast<uint8_t>(on ? (set[address / 8] | mask) : (set[address / 8] & ~mask));
}

} // namespace

RegisterMap::RegisterMap(const Register *table, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		const Register &r = table[i];
		mark(_known, r.address, true);
		_reset[r.address] = r.reset_value;
		_writable[r.address] = r.writable;
	}

	reset();
}

void RegisterMap::reset()
{
	for (unsigned a = 0; a < 256; a++) {
		_value[a] = _reset[a];
	}
}

uint8_t RegisterMap::read(uint8_t address) const
{
	if (!exists(address)) {
		return 0;
	}

	const uint8_t v = bit(_stuck, address) ? _stuck_value[address] : _value[address];
	// The flip also applies to a stuck value: stuck at 0x0C with mask 0x01 reads 0x0D.
	return static_cast<uint8_t>(v ^ _flip[address]);
}

bool RegisterMap::write(uint8_t address, uint8_t value)
{
	if (!exists(address)) {
		return false;
	}

	if (bit(_stuck, address)) {
		return true;
	}

	const uint8_t mask = _writable[address];
	// Contents 0x03 with mask 0x0F turn a written 0xF5 into 0x05.
	_value[address] = static_cast<uint8_t>((_value[address] & ~mask) | (value & mask));
	// Called after the store, so a reset() made in the callback also wipes the byte just written.
	written(address, value);
	return true;
}

void RegisterMap::setStuck(uint8_t address, uint8_t value)
{
	mark(_stuck, address, true);
	_stuck_value[address] = value;
}

void RegisterMap::setFlip(uint8_t address, uint8_t mask)
{
	_flip[address] = mask;
}

void RegisterMap::clearFaults()
{
	for (unsigned a = 0; a < 256; a++) {
		_flip[a] = 0;
	}

	for (uint8_t &b : _stuck) {
		b = 0;
	}
}

} // namespace sim
} // namespace emu

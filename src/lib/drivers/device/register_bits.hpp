#pragma once

// Configuration entries of sensor registers: bits a register must have set
// and bits it must have clear.

#include <stdint.h>

namespace device
{

// Whether `value` holds the entry.
constexpr bool register_bits_hold(uint8_t value, uint8_t set_bits, uint8_t clear_bits)
{
	return (value & set_bits) == set_bits && (value & clear_bits) == 0;
}

// `value` with the entry applied.
constexpr uint8_t register_bits_apply(uint8_t value, uint8_t set_bits, uint8_t clear_bits)
{
	return static_cast<uint8_t>((value & ~clear_bits) | set_bits);
}

} // namespace device

#pragma once

// A fixed-size set of N bits packed into bytes: bit i is bit (i % 8) of byte
// i / 8. Not thread-safe; see AtomicBitset for shared use. Indices must be < N.

#include <stddef.h>
#include <stdint.h>

namespace tav
{

template<size_t N>
class Bitset
{
public:
	bool operator[](size_t index) const
	{
		return _data[index / BITS_PER_ELEMENT] & mask(index);
	}

	void set(size_t index, bool value = true)
	{
		if (value) {
			_data[index / BITS_PER_ELEMENT] |= mask(index);

		} else {
			_data[index / BITS_PER_ELEMENT] &= static_cast<uint8_t>(~mask(index));
		}
	}

	// Number of bits set.
	size_t count() const
	{
		size_t total = 0;

		for (const uint8_t byte : _data) {
			total += static_cast<size_t>(__builtin_popcount(byte));
		}

		return total;
	}

	constexpr size_t size() const { return N; }

private:
	static constexpr size_t BITS_PER_ELEMENT = 8;
	static constexpr size_t ARRAY_SIZE = (N + BITS_PER_ELEMENT - 1) / BITS_PER_ELEMENT;

	static uint8_t mask(size_t index) { return static_cast<uint8_t>(1u << (index % BITS_PER_ELEMENT)); }

	uint8_t _data[ARRAY_SIZE] {};
};

} // namespace tav

#pragma once

// A fixed-size set of N bits in 32-bit atomic words, safe to share between
// tasks: bit i is bit (i % 32) of word i / 32. Each test is an atomic load,
// each set an atomic OR, each clear an atomic AND. Indices must be < N.

#include <stddef.h>
#include <stdint.h>

#include "atomic.h"

namespace tav
{

template<size_t N>
class AtomicBitset
{
public:
	bool operator[](size_t index) const
	{
		return _data[index / BITS_PER_ELEMENT].load() & mask(index);
	}

	void set(size_t index, bool value = true)
	{
		if (value) {
			_data[index / BITS_PER_ELEMENT].fetch_or(mask(index));

		} else {
			_data[index / BITS_PER_ELEMENT].fetch_and(~mask(index));
		}
	}

	// Number of bits set (each word read atomically, the whole not a snapshot).
	size_t count() const
	{
		size_t total = 0;

		for (const auto &word : _data) {
			total += static_cast<size_t>(__builtin_popcount(word.load()));
		}

		return total;
	}

	constexpr size_t size() const { return N; }

private:
	static constexpr size_t BITS_PER_ELEMENT = 32;
	static constexpr size_t ARRAY_SIZE = (N + BITS_PER_ELEMENT - 1) / BITS_PER_ELEMENT;

	static uint32_t mask(size_t index) { return UINT32_C(1) << (index % BITS_PER_ELEMENT); }

	atomic<uint32_t> _data[ARRAY_SIZE];
};

} // namespace tav

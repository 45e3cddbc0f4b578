/**
 * @file MedianFilter.hpp
 *
 * Median of the last WINDOW samples (a ring buffer; slots not yet written are
 * 0 and take part).
 */

#pragma once

#include <cstdint>

namespace math
{

template<typename T, int WINDOW = 9>
class MedianFilter
{
public:
	static_assert(WINDOW >= 3, "the window needs at least 3 samples");
	static_assert(WINDOW % 2 == 1, "the window needs an odd number of samples");
	static_assert(WINDOW <= 255, "the write index is 8 bits");

	void insert(const T &sample)
	{
		_buffer[_head] = sample;
		_head = static_cast<uint8_t>((_head + 1) % WINDOW);
	}

	// The middle value of the sorted window.
	T median() const
	{
		T sorted[WINDOW];

		for (int i = 0; i < WINDOW; i++) {
			sorted[i] = _buffer[i];
		}

		// Insertion sort, ascending: a small window needs nothing faster, and
		// NaN samples (which compare false) cannot break it.
		for (int i = 1; i < WINDOW; i++) {
			for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; j--) {
				const T tmp = sorted[j];
				sorted[j] = sorted[j - 1];
				sorted[j - 1] = tmp;
			}
		}

		return sorted[WINDOW / 2];
	}

	T apply(const T &sample)
	{
		insert(sample);
		return median();
	}

private:
	T _buffer[WINDOW] {};
	uint8_t _head{0};
};

} // namespace math

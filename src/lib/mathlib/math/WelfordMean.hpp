/**
 * @file WelfordMean.hpp
 *
 * Running mean and variance (Welford's method) with compensated summation,
 * so that long runs of small updates do not lose precision.
 */

#pragma once

#include <cmath>
#include <cstdint>

namespace math
{

template<typename Type = float>
class WelfordMean
{
public:
	// The count at which the history is halved, so the 16-bit counter never wraps.
	static constexpr uint16_t COUNT_MAX = UINT16_MAX;

	void update(const Type &new_value)
	{
		if (_count == 0) {
			reset();
			_count = 1;
			_mean = new_value;
			return;
		}

		if (_count == COUNT_MAX) {
			// Halve the history's weight: the mean stays, M2 is scaled so that
			// the variance estimate M2 / (count - 1) stays too.
			const uint16_t halved = COUNT_MAX / 2 + 1;
			_M2 = _M2 * (Type(halved - 1) / Type(_count - 1));
			_M2_accum = Type(0);
			_count = halved;
		}

		_count++;

		const Type delta = new_value - _mean;

		// mean += delta / count, Kahan-compensated.
		{
			const Type y = delta / Type(_count) - _mean_accum;
			const Type t = _mean + y;
			_mean_accum = (t - _mean) - y;
			_mean = t;
		}

		// M2 += delta * (new_value - mean), Kahan-compensated.
		{
			const Type y = delta * (new_value - _mean) - _M2_accum;
			const Type t = _M2 + y;
			_M2_accum = (t - _M2) - y;
			_M2 = t;
		}

		if (_M2 < Type(0)) {
			_M2 = Type(0);
		}

		if (!std::isfinite(_mean) || !std::isfinite(_M2)) {
			reset();
		}
	}

	bool valid() const { return _count > 2; }
	uint16_t count() const { return _count; }

	void reset()
	{
		_mean = Type(0);
		_M2 = Type(0);
		_mean_accum = Type(0);
		_M2_accum = Type(0);
		_count = 0;
	}

	Type mean() const { return _mean; }

	// Sample variance; 0 until there are two samples.
	Type variance() const
	{
		return (_count > 1) ? _M2 / Type(_count - 1) : Type(0);
	}

	Type standard_deviation() const { return std::sqrt(variance()); }

private:
	Type _mean{};
	Type _M2{};
	Type _mean_accum{};
	Type _M2_accum{};
	uint16_t _count{0};
};

} // namespace math

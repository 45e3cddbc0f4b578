#pragma once

// The filtered rate of change of a stick axis (units per second).

#include <mathlib/math/filter/AlphaFilter.hpp>

#include <float.h>
#include <math.h>

class MovingDiff
{
public:
	// NaN, and no change, for a non-finite value or a too short interval.
	float update(float value, float dt)
	{
		if (!isfinite(value) || dt < FLT_EPSILON) {
			return NAN;
		}

		_difference_filter.setParameters(dt, 0.1f);

		if (isfinite(_last_value)) {
			_difference_filter.update((value - _last_value) / dt);
		}

		_last_value = value;
		return _difference_filter.getState();
	}

	void reset()
	{
		_difference_filter.reset(0.f);
		_last_value = NAN;
	}

private:
	AlphaFilter<float> _difference_filter{};
	float _last_value{NAN};
};

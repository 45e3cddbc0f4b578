// Topic values turned into message fields: rounded and held within the field's range, so
// that a value too large for its field arrives as the field's limit instead of wrapping.
#pragma once

#include <drivers/drv_hrt.h>

#include <math.h>
#include <stdint.h>

#include <limits>

namespace mavlink_fields
{

// value rounded to the nearest integer of T, clamped to T's range; NaN gives if_nan.
template<typename T>
T round_to(float value, T if_nan = 0)
{
	if (isnan(value)) {
		return if_nan;
	}

	const float r = roundf(value);

	if (r <= (float)std::numeric_limits<T>::min()) {
		return std::numeric_limits<T>::min();
	}

	if (r >= (float)std::numeric_limits<T>::max()) {
		return std::numeric_limits<T>::max();
	}

	return (T)r;
}

// The same for a double, for degrees × 10^7 and other values beyond a float's precision.
template<typename T>
T round_to(double value, T if_nan = 0)
{
	if (isnan(value)) {
		return if_nan;
	}

	const double r = round(value);

	if (r <= (double)std::numeric_limits<T>::min()) {
		return std::numeric_limits<T>::min();
	}

	if (r >= (double)std::numeric_limits<T>::max()) {
		return std::numeric_limits<T>::max();
	}

	return (T)r;
}

inline uint32_t time_boot_ms(hrt_abstime t) { return (uint32_t)(t / 1000); }

constexpr float RAD_TO_DEG = 57.295776f;

} // namespace mavlink_fields

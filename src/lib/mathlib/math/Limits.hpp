/**
 * @file Limits.hpp
 *
 * Bounds, signs and unit conversions for scalars.
 */

#pragma once

#include <cmath>
#include <cstdint>

namespace math
{

template<typename T>
constexpr T min(T a, T b)
{
	return (a < b) ? a : b;
}

template<typename T>
constexpr T max(T a, T b)
{
	return (a > b) ? a : b;
}

template<typename T>
constexpr T min(T a, T b, T c)
{
	return min(min(a, b), c);
}

template<typename T>
constexpr T max(T a, T b, T c)
{
	return max(max(a, b), c);
}

// val limited to [min_val, max_val] (a NaN val stays NaN).
template<typename T>
constexpr T constrain(T val, T min_val, T max_val)
{
	return (val < min_val) ? min_val : ((val > max_val) ? max_val : val);
}

// True if min_val <= val <= max_val.
template<typename T>
constexpr bool isInRange(T val, T min_val, T max_val)
{
	return (min_val <= val) && (val <= max_val);
}

// Degrees to radians (the factor 0.017453292 in single precision).
template<typename T>
constexpr T radians(T degrees)
{
	return degrees * static_cast<T>(M_PI / 180.0);
}

template<typename T>
constexpr T degrees(T radians)
{
	return radians * static_cast<T>(180.0 / M_PI);
}

template<typename T>
constexpr T sq(T val)
{
	return val * val;
}

// -1, 0 or 1 by the sign of val.
template<typename T>
constexpr int sign(T val)
{
	return (T(0) < val) - (val < T(0));
}

// -1 for negative val, else 1 (also for zero).
template<typename T>
constexpr T signNoZero(T val)
{
	return T((T(0) <= val) - (val < T(0)));
}

// Negation that never overflows a 16-bit sample: -32768 becomes 32767 and
// 32767 becomes -32768 (the two extremes swap, so a clipped sample stays at
// the limit of the flipped axis).
constexpr int16_t negate(int16_t value)
{
	if (value == INT16_MIN) {
		return INT16_MAX;

	} else if (value == INT16_MAX) {
		return INT16_MIN;
	}

	return static_cast<int16_t>(-value);
}

} // namespace math

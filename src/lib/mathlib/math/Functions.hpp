/**
 * @file Functions.hpp
 *
 * Stick shaping (expo, superexpo, deadzone) and piecewise-linear lookup.
 */

#pragma once

#include "Limits.hpp"

namespace math
{

// Blend of the linear and cubic curve: (1 - e) x + e x^3, x and e limited to
// [-1, 1] and [0, 1].
template<typename T>
T expo(const T &value, const T &e)
{
	const T x = constrain(value, T(-1), T(1));
	const T ec = constrain(e, T(0), T(1));
	return (T(1) - ec) * x + ec * x * x * x;
}

// Expo with an extra gain g in [0, 0.99] that flattens the centre while full
// deflection still gives 1.
template<typename T>
T superexpo(const T &value, const T &e, const T &g)
{
	const T x = constrain(value, T(-1), T(1));
	const T gc = constrain(g, T(0), T(0.99));
	return expo(x, e) * (T(1) - gc) / (T(1) - std::fabs(x) * gc);
}

// Zero inside the deadzone dz (limited to [0, 0.99]), rescaled outside so the
// output still covers [-1, 1].
template<typename T>
T deadzone(const T &value, const T &dz)
{
	const T x = constrain(value, T(-1), T(1));
	const T dzc = constrain(dz, T(0), T(0.99));

	if (std::fabs(x) > dzc) {
		return (x - T(sign(x)) * dzc) / (T(1) - dzc);
	}

	return T(0);
}

template<typename T>
T expo_deadzone(const T &value, const T &e, const T &dz)
{
	return expo(deadzone(value, dz), e);
}

// Linear between (x_low, y_low) and (x_high, y_high), held at the end values outside.
template<typename T>
T interpolate(const T &value, const T &x_low, const T &x_high, const T &y_low, const T &y_high)
{
	if (value <= x_low) {
		return y_low;

	} else if (value > x_high) {
		return y_high;

	} else {
		return y_low + (value - x_low) * (y_high - y_low) / (x_high - x_low);
	}
}

// Piecewise-linear through N points at x = 0, 1/(N-1), ..., 1; held at the
// end points outside [0, 1].
template<typename T, size_t N>
T interpolateN(const T &value, const T(&y)[N])
{
	static_assert(N >= 2, "interpolateN needs at least two points");
	const T scaled = value * T(N - 1);
	// Bounded before the conversion to an integer (NaN takes the first segment
	// and stays NaN through interpolate).
	size_t index = 0;

	if (scaled >= T(N - 2)) {
		index = N - 2;

	} else if (scaled > T(0)) {
		index = static_cast<size_t>(scaled);
	}

	return interpolate(value, T(index) / T(N - 1), T(index + 1) / T(N - 1), y[index], y[index + 1]);
}

} // namespace math

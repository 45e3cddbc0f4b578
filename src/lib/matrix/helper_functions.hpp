/**
 * @file helper_functions.hpp
 *
 * Scalar helpers of the matrix library: approximate comparison and angle wrapping.
 */

#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>

namespace matrix
{

template<typename Type>
bool isEqualF(const Type x, const Type y, const Type eps = Type(1e-4f))
{
	return (std::fabs(x - y) <= eps)
	       || (std::isnan(x) && std::isnan(y))
	       || (std::isinf(x) && std::isinf(y) && std::isnan(x - y));
}

// -1, 0 or 1 by the sign of val.
template<typename Type>
Type sign(const Type val)
{
	return Type((Type(0) < val) - (val < Type(0)));
}

// Wraps x into [low, high). A NaN or infinite x yields NaN.
template<typename Type>
Type wrap(const Type x, const Type low, const Type high)
{
	if (!std::isfinite(x)) {
		return Type(NAN);
	}

	if (low <= x && x < high) {
		return x;
	}

	const Type range = high - low;
	const Type num_wraps = std::floor((x - low) / range);
	Type r = x - range * num_wraps;

	// Rounding can leave a value just outside the interval: one just below
	// low comes back up by a range, and one that rounds to high is low, the
	// same point of the circle.
	if (r < low) {
		r += range;
	}

	return r < high ? r : low;
}

// Wraps x into [-pi, pi).
template<typename Type>
Type wrap_pi(const Type x)
{
	return wrap(x, Type(-M_PI), Type(M_PI));
}

// Wraps x into [0, 2pi).
template<typename Type>
Type wrap_2pi(const Type x)
{
	return wrap(x, Type(0), Type(M_PI * 2));
}

} // namespace matrix

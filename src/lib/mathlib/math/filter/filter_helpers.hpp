/**
 * @file filter_helpers.hpp
 *
 * Element-wise finiteness helpers shared by the filters, which run on floats
 * and on matrix vectors alike.
 */

#pragma once

#include <cmath>

#include <matrix/math.hpp>

namespace math
{
namespace filter_detail
{

inline bool allFinite(float x)
{
	return std::isfinite(x);
}

template<typename Type, size_t M, size_t N>
bool allFinite(const matrix::Matrix<Type, M, N> &x)
{
	return x.isAllFinite();
}

inline float finiteOrZero(float x)
{
	return std::isfinite(x) ? x : 0.f;
}

// Each element that is not finite replaced by zero.
template<typename Type, size_t M, size_t N>
matrix::Matrix<Type, M, N> finiteOrZero(const matrix::Matrix<Type, M, N> &x)
{
	matrix::Matrix<Type, M, N> r = x;

	for (size_t i = 0; i < M; i++) {
		for (size_t j = 0; j < N; j++) {
			if (!std::isfinite(r(i, j))) {
				r(i, j) = Type(0);
			}
		}
	}

	return r;
}

} // namespace filter_detail
} // namespace math

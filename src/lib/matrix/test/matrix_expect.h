// Comparison helpers for matrix results in tests, with readable failures.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <sstream>

#include <matrix/math.hpp>

namespace matrix_test
{

// Every element of a within tol of the row-major reference ref.
template<typename Type, size_t M, size_t N, typename Ref>
::testing::AssertionResult Near(const matrix::Matrix<Type, M, N> &a, const Ref *ref, double tol)
{
	for (size_t i = 0; i < M; i++) {
		for (size_t j = 0; j < N; j++) {
			const double got = static_cast<double>(a(i, j));
			// ref has no stride of its own: with N = 3, element (1, 0) is ref[3].
			const double want = static_cast<double>(ref[i * N + j]);

			// The negated <= also rejects NaN, since a comparison with NaN is false. Two equal
			// infinities fail too, because their difference is NaN.
			if (!(std::fabs(got - want) <= tol)) {
				std::ostringstream os;
				os << "element (" << i << ", " << j << ") is " << got << ", expected " << want
				   << " within " << tol;
				return ::testing::AssertionFailure() << os.str();
			}
		}
	}

	return ::testing::AssertionSuccess();
}

template<typename Type, size_t M, size_t N>
::testing::AssertionResult Near(const matrix::Matrix<Type, M, N> &a, const matrix::Matrix<Type, M, N> &b, double tol)
{
	// Row-major copy, so that the pointer overload does the comparison.
	Type ref[M * N];
	b.copyTo(ref);
	return Near(a, ref, tol);
}

template<typename Type, size_t M, size_t N>
::testing::AssertionResult Near(const matrix::Matrix<Type, M, N> &a, std::initializer_list<double> ref, double tol)
{
	// The list's length is known only at run time; a short one would make the pointer overload
	// read past its end.
	if (ref.size() != M * N) {
		return ::testing::AssertionFailure() << "reference has " << ref.size() << " elements, expected " << M * N;
	}

	return Near(a, ref.begin(), tol);
}

} // namespace matrix_test

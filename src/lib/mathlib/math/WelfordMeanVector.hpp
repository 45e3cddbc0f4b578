/**
 * @file WelfordMeanVector.hpp
 *
 * Running mean and covariance of a vector (Welford's method) with
 * compensated summation.
 */

#pragma once

#include <cmath>
#include <cstdint>

#include <matrix/math.hpp>

namespace math
{

template<typename Type = float, size_t N = 3>
class WelfordMeanVector
{
public:
	static constexpr uint16_t COUNT_MAX = UINT16_MAX;

	void update(const matrix::Vector<Type, N> &new_value)
	{
		if (_count == 0) {
			reset();
			_count = 1;
			_mean = new_value;
			return;
		}

		if (_count == COUNT_MAX) {
			// Halve the history's weight; mean and covariance estimate stay.
			const uint16_t halved = COUNT_MAX / 2 + 1;
			_M2 = _M2 * (Type(halved - 1) / Type(_count - 1));
			_M2_accum.setZero();
			_count = halved;
		}

		_count++;

		const matrix::Vector<Type, N> delta = new_value - _mean;

		// mean += delta / count, Kahan-compensated per element.
		{
			const matrix::Vector<Type, N> y = delta / Type(_count) - _mean_accum;
			const matrix::Vector<Type, N> t = _mean + y;
			_mean_accum = (t - _mean) - y;
			_mean = t;
		}

		if (!_mean.isAllFinite()) {
			reset();
			return;
		}

		// Upper triangle of M2 += delta * (new_value - mean)^T, Kahan-compensated.
		for (size_t r = 0; r < N; r++) {
			for (size_t c = r; c < N; c++) {
				const Type y = delta(r) * (new_value(c) - _mean(c)) - _M2_accum(r, c);
				const Type t = _M2(r, c) + y;
				_M2_accum(r, c) = (t - _M2(r, c)) - y;
				_M2(r, c) = t;
			}

			if (_M2(r, r) < Type(0)) {
				_M2(r, r) = Type(0);
			}
		}

		_M2.copyUpperToLowerTriangle();

		if (!_M2.isAllFinite()) {
			reset();
		}
	}

	bool valid() const { return _count > 2; }
	uint16_t count() const { return _count; }

	void reset()
	{
		_count = 0;
		_mean.setZero();
		_mean_accum.setZero();
		_M2.setZero();
		_M2_accum.setZero();
	}

	matrix::Vector<Type, N> mean() const { return _mean; }

	// Sample covariance; zero until there are two samples.
	matrix::SquareMatrix<Type, N> covariance() const
	{
		if (_count > 1) {
			return _M2 / Type(_count - 1);
		}

		return matrix::SquareMatrix<Type, N>();
	}

	matrix::Vector<Type, N> variance() const
	{
		return covariance().diag();
	}

private:
	matrix::Vector<Type, N> _mean{};
	matrix::Vector<Type, N> _mean_accum{};
	matrix::SquareMatrix<Type, N> _M2{};
	matrix::SquareMatrix<Type, N> _M2_accum{};
	uint16_t _count{0};
};

} // namespace math

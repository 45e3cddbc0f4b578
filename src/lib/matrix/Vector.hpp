/**
 * @file Vector.hpp
 *
 * Column vector of M elements.
 */

#pragma once

#include "Matrix.hpp"
#include "Slice.hpp"

namespace matrix
{

template<typename Type, size_t M>
class Vector : public Matrix<Type, M, 1>
{
public:
	using MatrixM1 = Matrix<Type, M, 1>;

	Vector() = default;

	Vector(const MatrixM1 &other) :
		MatrixM1(other)
	{
	}

	explicit Vector(const Type data_[M]) :
		MatrixM1(data_)
	{
	}

	template<size_t P, size_t Q>
	Vector(const Slice<Type, M, 1, P, Q> &slice_in) :
		MatrixM1(slice_in)
	{
	}

	// A one-row slice read as a column vector.
	template<size_t P, size_t Q, size_t DUMMY = 1>
	Vector(const Slice<Type, 1, M, P, Q> &slice_in)
	{
		Vector &self(*this);

		for (size_t i = 0; i < M; i++) {
			self(i) = slice_in(0, i);
		}
	}

	inline const Type &operator()(size_t i) const
	{
		return MatrixM1::operator()(i, 0);
	}

	inline Type &operator()(size_t i)
	{
		return MatrixM1::operator()(i, 0);
	}

	// Two-index access stays available for generic matrix code.
	inline const Type &operator()(size_t i, size_t j) const
	{
		return MatrixM1::operator()(i, j);
	}

	inline Type &operator()(size_t i, size_t j)
	{
		return MatrixM1::operator()(i, j);
	}

	// Arithmetic that keeps the vector type, so that results can call norm()
	// and the like; the matrix forms (products, scalar offsets) stay visible.
	using MatrixM1::operator+;
	using MatrixM1::operator-;
	using MatrixM1::operator*;
	using MatrixM1::operator/;

	Vector operator+(const MatrixM1 &b) const
	{
		return MatrixM1::operator+(b);
	}

	Vector operator-(const MatrixM1 &b) const
	{
		return MatrixM1::operator-(b);
	}

	Vector operator-() const
	{
		return MatrixM1::operator-();
	}

	Vector operator*(Type scalar) const
	{
		return MatrixM1::operator*(scalar);
	}

	Vector operator/(Type scalar) const
	{
		return MatrixM1::operator/(scalar);
	}

	Vector emult(const MatrixM1 &b) const
	{
		return MatrixM1::emult(b);
	}

	Vector edivide(const MatrixM1 &b) const
	{
		return MatrixM1::edivide(b);
	}

	Type dot(const MatrixM1 &b) const
	{
		const Vector &a(*this);
		Type r{0};

		for (size_t i = 0; i < M; i++) {
			r += a(i) * b(i, 0);
		}

		return r;
	}

	Type norm() const
	{
		return std::sqrt(dot(*this));
	}

	Type norm_squared() const
	{
		return dot(*this);
	}

	Type length() const
	{
		return norm();
	}

	// Scales to unit length in place (no check for the zero vector).
	void normalize()
	{
		(*this) /= norm();
	}

	// This vector divided by its norm (no check for the zero vector).
	Vector unit() const
	{
		return (*this) / norm();
	}

	// This vector divided by its norm, or exactly zero when the norm is not above eps.
	Vector unit_or_zero(const Type eps = Type(1e-5f)) const
	{
		const Type n = norm();

		if (n > eps) {
			return (*this) / n;
		}

		return Vector();
	}

	Vector normalized() const
	{
		return unit();
	}

	bool longerThan(Type testVal) const
	{
		return norm_squared() > testVal * testVal;
	}

	Vector sqrt() const
	{
		const Vector &a(*this);
		Vector r;

		for (size_t i = 0; i < M; i++) {
			r(i) = std::sqrt(a(i));
		}

		return r;
	}
};

template<typename Type, size_t M>
Vector<Type, M> operator*(Type scalar, const Vector<Type, M> &v)
{
	return v * scalar;
}

} // namespace matrix

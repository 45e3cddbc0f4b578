/**
 * @file Vector2.hpp
 *
 * Two-element column vector.
 */

#pragma once

#include "Vector.hpp"

namespace matrix
{

// Narrows the generic Vector to two elements while Matrix and Vector keep the storage and do the
// arithmetic. The wrappers pass base results through the implicit Matrix21 constructor, so a
// chained expression can still call cross(). Vector3 is only declared here because its own header
// includes this one.
template<typename Type>
class Vector3;

template<typename Type>
class Vector2 : public Vector<Type, 2>
{
public:
	using Matrix21 = Matrix<Type, 2, 1>;

	Vector2() = default;

	Vector2(const Matrix21 &other) :
		Vector<Type, 2>(other)
	{
	}

	explicit Vector2(const Type data_[2]) :
		Vector<Type, 2>(data_)
	{
	}

	Vector2(Type x, Type y)
	{
		Vector2 &v(*this);
		v(0) = x;
		v(1) = y;
	}

	template<size_t P, size_t Q>
	Vector2(const Slice<Type, 2, 1, P, Q> &slice_in) :
		Vector<Type, 2>(slice_in)
	{
	}

	// The base constructor reads the row as a column: element (0, 0) becomes x and (0, 1) becomes
	// y.
	template<size_t P, size_t Q>
	Vector2(const Slice<Type, 1, 2, P, Q> &slice_in) :
		Vector<Type, 2>(slice_in)
	{
	}

	// The first two elements (x, y) of a three-element vector.
	explicit Vector2(const Vector3<Type> &other)
	{
		Vector2 &v(*this);
		v(0) = other(0);
		v(1) = other(1);
	}

	// Arithmetic that keeps the Vector2 type.
	using Vector<Type, 2>::operator+;
	using Vector<Type, 2>::operator-;
	using Vector<Type, 2>::operator*;
	using Vector<Type, 2>::operator/;

	Vector2 operator+(const Matrix21 &b) const
	{
		return Matrix21::operator+(b);
	}

	Vector2 operator-(const Matrix21 &b) const
	{
		return Matrix21::operator-(b);
	}

	Vector2 operator-() const
	{
		return Matrix21::operator-();
	}

	Vector2 operator*(Type scalar) const
	{
		return Matrix21::operator*(scalar);
	}

	Vector2 operator/(Type scalar) const
	{
		return Matrix21::operator/(scalar);
	}

	Vector2 emult(const Matrix21 &b) const
	{
		return Matrix21::emult(b);
	}

	Vector2 unit() const
	{
		return Vector<Type, 2>::unit();
	}

	Vector2 normalized() const
	{
		return unit();
	}

	// Unlike unit(), this accepts a zero vector: a norm of eps or less gives zero instead of a
	// division.
	Vector2 unit_or_zero(const Type eps = Type(1e-5f)) const
	{
		return Vector<Type, 2>::unit_or_zero(eps);
	}

	// z component of the cross product of the two vectors in the plane.
	Type cross(const Matrix21 &b) const
	{
		const Vector2 &a(*this);
		// Swapping the operands flips the sign: (1, 0) with (0, 1) gives 1 * 1 - 0 * 0 = 1, the
		// reverse gives -1.
		return a(0) * b(1, 0) - a(1) * b(0, 0);
	}

	Type operator%(const Matrix21 &b) const
	{
		return cross(b);
	}
};

// Without this overload, a scalar on the left would give a plain Vector, which has no cross().
template<typename Type>
Vector2<Type> operator*(Type scalar, const Vector2<Type> &v)
{
	return v * scalar;
}

using Vector2f = Vector2<float>;
using Vector2d = Vector2<double>;
using Vector2i = Vector2<int>;

} // namespace matrix

/**
 * @file Vector3.hpp
 *
 * Three-element column vector with the cross product.
 */

#pragma once

#include "SquareMatrix.hpp"
#include "Vector.hpp"
#include "Vector2.hpp"

namespace matrix
{

// Adds to the generic Vector what is particular to three dimensions: the cross product, its matrix
// form and a view of the first two elements. Arithmetic is done by the base classes and converted
// back through the implicit Matrix31 constructor. xy() copies nothing; its slice points into this
// object and must not outlive it.
template<typename Type>
class Vector3 : public Vector<Type, 3>
{
public:
	using Matrix31 = Matrix<Type, 3, 1>;

	Vector3() = default;

	Vector3(const Matrix31 &other) :
		Vector<Type, 3>(other)
	{
	}

	explicit Vector3(const Type data_[3]) :
		Vector<Type, 3>(data_)
	{
	}

	Vector3(Type x, Type y, Type z)
	{
		Vector3 &v(*this);
		v(0) = x;
		v(1) = y;
		v(2) = z;
	}

	template<size_t P, size_t Q>
	Vector3(const Slice<Type, 3, 1, P, Q> &slice_in) :
		Vector<Type, 3>(slice_in)
	{
	}

	template<size_t P, size_t Q>
	Vector3(const Slice<Type, 1, 3, P, Q> &slice_in) :
		Vector<Type, 3>(slice_in)
	{
	}

	Vector3 cross(const Matrix31 &b) const
	{
		const Vector3 &a(*this);
		// Operand order matters, since b x a is the negative of a x b: (1, 0, 0) with (0, 1, 0)
		// gives (0, 0, 1). Parallel vectors give zero.
		return Vector3(a(1) * b(2, 0) - a(2) * b(1, 0),
			       -a(0) * b(2, 0) + a(2) * b(0, 0),
			       a(0) * b(1, 0) - a(1) * b(0, 0));
	}

	// The operator groups from the left with the precedence of *, so a % b % c means (a % b) % c,
	// which generally differs from a % (b % c).
	Vector3 operator%(const Matrix31 &b) const
	{
		return cross(b);
	}

	// Arithmetic that keeps the Vector3 type (so chains can call cross).
	using Vector<Type, 3>::operator+;
	using Vector<Type, 3>::operator-;
	using Vector<Type, 3>::operator*;
	using Vector<Type, 3>::operator/;

	Vector3 operator+(const Matrix31 &b) const
	{
		return Matrix31::operator+(b);
	}

	Vector3 operator-(const Matrix31 &b) const
	{
		return Matrix31::operator-(b);
	}

	Vector3 operator-() const
	{
		return Matrix31::operator-();
	}

	Vector3 operator*(Type scalar) const
	{
		return Matrix31::operator*(scalar);
	}

	Vector3 operator/(Type scalar) const
	{
		return Matrix31::operator/(scalar);
	}

	Vector3 emult(const Matrix31 &b) const
	{
		return Matrix31::emult(b);
	}

	Vector3 edivide(const Matrix31 &b) const
	{
		return Matrix31::edivide(b);
	}

	Vector3 unit() const
	{
		return Vector<Type, 3>::unit();
	}

	Vector3 normalized() const
	{
		return unit();
	}

	// A NaN norm also gives zero, because the base's n > eps test is then false.
	Vector3 unit_or_zero(const Type eps = Type(1e-5f)) const
	{
		return Vector<Type, 3>::unit_or_zero(eps);
	}

	// The skew-symmetric matrix with hat() * b == cross(b).
	SquareMatrix<Type, 3> hat() const
	{
		const Vector3 &v(*this);
		SquareMatrix<Type, 3> A;
		// Each row times b yields one cross component; row 0 gives v(1) * b(2) - v(2) * b(1). For
		// (1, 2, 3) the rows are (0, -3, 2), (3, 0, -1) and (-2, 1, 0).
		A(0, 0) = 0;
		A(0, 1) = -v(2);
		A(0, 2) = v(1);
		A(1, 0) = v(2);
		A(1, 1) = 0;
		A(1, 2) = -v(0);
		A(2, 0) = -v(1);
		A(2, 1) = v(0);
		A(2, 2) = 0;
		return A;
	}

	// Views of the first two elements.
	const Slice<Type, 2, 1, 3, 1> xy() const
	{
		return Slice<Type, 2, 1, 3, 1>(0, 0, this);
	}

	// Assigning a Vector2 to this view overwrites x and y and leaves z unchanged.
	Slice<Type, 2, 1, 3, 1> xy()
	{
		return Slice<Type, 2, 1, 3, 1>(0, 0, this);
	}
};

template<typename Type>
Vector3<Type> operator*(Type scalar, const Vector3<Type> &v)
{
	return v * scalar;
}

using Vector3f = Vector3<float>;
using Vector3d = Vector3<double>;

} // namespace matrix

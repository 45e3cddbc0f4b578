/**
 * @file AxisAngle.hpp
 *
 * A rotation as its axis scaled by the angle in rad.
 */

#pragma once

#include "Vector.hpp"
#include "Vector3.hpp"

namespace matrix
{

template<typename Type>
class Dcm;

template<typename Type>
class Quaternion;

template<typename Type>
class AxisAngle : public Vector<Type, 3>
{
public:
	using Matrix31 = Matrix<Type, 3, 1>;

	// No rotation.
	AxisAngle() = default;

	AxisAngle(const Matrix31 &other) :
		Vector<Type, 3>(other)
	{
	}

	AxisAngle(Type x, Type y, Type z)
	{
		AxisAngle &v = *this;
		v(0) = x;
		v(1) = y;
		v(2) = z;
	}

	// The rotation by angle about axis (any length but zero).
	AxisAngle(const Matrix31 &axis, Type angle)
	{
		AxisAngle &v = *this;
		const Vector3<Type> a = Vector3<Type>(axis).unit() * angle;
		v(0) = a(0);
		v(1) = a(1);
		v(2) = a(2);
	}

	// From a quaternion: angle 2 atan2(|xyz|, w) along (x, y, z); for a
	// vanishing vector part the first-order form 2 sign(w) (x, y, z).
	AxisAngle(const Quaternion<Type> &q)
	{
		AxisAngle &v = *this;
		const Type mag = std::sqrt(q(1) * q(1) + q(2) * q(2) + q(3) * q(3));
		const Type factor = (mag >= Type(1e-10))
				    ? Type(2) * std::atan2(mag, q(0)) / mag
				    : Type(2) * sign(q(0));
		v(0) = q(1) * factor;
		v(1) = q(2) * factor;
		v(2) = q(3) * factor;
	}

	AxisAngle(const Dcm<Type> &dcm) :
		AxisAngle(Quaternion<Type>(dcm))
	{
	}

	Type angle() const
	{
		return this->norm();
	}

	// The unit axis; (1, 0, 0) for the zero rotation, whose axis is arbitrary.
	Vector3<Type> axis() const
	{
		const Type a = angle();

		if (a > Type(0)) {
			return Vector3<Type>(*this) / a;
		}

		return Vector3<Type>(1, 0, 0);
	}
};

using AxisAnglef = AxisAngle<float>;
using AxisAngled = AxisAngle<double>;

} // namespace matrix

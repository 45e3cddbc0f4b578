/**
 * @file Quaternion.hpp
 *
 * Quaternion (w, x, y, z) = (q0, q1, q2, q3) with the Hamilton product. An
 * attitude quaternion rotates body-frame vectors into the earth frame.
 */

#pragma once

#include "AxisAngle.hpp"
#include "Dcm.hpp"
#include "Euler.hpp"
#include "Vector3.hpp"

namespace matrix
{

template<typename Type>
class Quaternion : public Vector<Type, 4>
{
public:
	using Matrix41 = Matrix<Type, 4, 1>;
	using Matrix31 = Matrix<Type, 3, 1>;

	// The identity rotation (1, 0, 0, 0).
	Quaternion()
	{
		Quaternion &q = *this;
		q(0) = 1;
		q(1) = 0;
		q(2) = 0;
		q(3) = 0;
	}

	Quaternion(const Matrix41 &other) :
		Vector<Type, 4>(other)
	{
	}

	explicit Quaternion(const Type data_[4]) :
		Vector<Type, 4>(data_)
	{
	}

	Quaternion(Type a, Type b, Type c, Type d)
	{
		Quaternion &q = *this;
		q(0) = a;
		q(1) = b;
		q(2) = c;
		q(3) = d;
	}

	// From a rotation matrix, branching on the largest of the trace and the
	// diagonal elements so that the square root is taken of a large number.
	Quaternion(const Dcm<Type> &R)
	{
		Quaternion &q = *this;
		Type t = R.trace();

		if (t > Type(0)) {
			t = std::sqrt(Type(1) + t);
			q(0) = Type(0.5) * t;
			t = Type(0.5) / t;
			q(1) = (R(2, 1) - R(1, 2)) * t;
			q(2) = (R(0, 2) - R(2, 0)) * t;
			q(3) = (R(1, 0) - R(0, 1)) * t;

		} else if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
			t = std::sqrt(Type(1) + R(0, 0) - R(1, 1) - R(2, 2));
			q(1) = Type(0.5) * t;
			t = Type(0.5) / t;
			q(0) = (R(2, 1) - R(1, 2)) * t;
			q(2) = (R(1, 0) + R(0, 1)) * t;
			q(3) = (R(0, 2) + R(2, 0)) * t;

		} else if (R(1, 1) > R(2, 2)) {
			t = std::sqrt(Type(1) - R(0, 0) + R(1, 1) - R(2, 2));
			q(2) = Type(0.5) * t;
			t = Type(0.5) / t;
			q(0) = (R(0, 2) - R(2, 0)) * t;
			q(1) = (R(1, 0) + R(0, 1)) * t;
			q(3) = (R(2, 1) + R(1, 2)) * t;

		} else {
			t = std::sqrt(Type(1) - R(0, 0) - R(1, 1) + R(2, 2));
			q(3) = Type(0.5) * t;
			t = Type(0.5) / t;
			q(0) = (R(1, 0) - R(0, 1)) * t;
			q(1) = (R(0, 2) + R(2, 0)) * t;
			q(2) = (R(2, 1) + R(1, 2)) * t;
		}
	}

	// From Tait-Bryan angles (yaw, then pitch, then roll), with half angles.
	Quaternion(const Euler<Type> &euler)
	{
		Quaternion &q = *this;
		const Type cosPhi_2 = std::cos(euler.phi() / Type(2));
		const Type cosTheta_2 = std::cos(euler.theta() / Type(2));
		const Type cosPsi_2 = std::cos(euler.psi() / Type(2));
		const Type sinPhi_2 = std::sin(euler.phi() / Type(2));
		const Type sinTheta_2 = std::sin(euler.theta() / Type(2));
		const Type sinPsi_2 = std::sin(euler.psi() / Type(2));
		q(0) = cosPhi_2 * cosTheta_2 * cosPsi_2 + sinPhi_2 * sinTheta_2 * sinPsi_2;
		q(1) = sinPhi_2 * cosTheta_2 * cosPsi_2 - cosPhi_2 * sinTheta_2 * sinPsi_2;
		q(2) = cosPhi_2 * sinTheta_2 * cosPsi_2 + sinPhi_2 * cosTheta_2 * sinPsi_2;
		q(3) = cosPhi_2 * cosTheta_2 * sinPsi_2 - sinPhi_2 * sinTheta_2 * cosPsi_2;
	}

	// From an axis scaled by the angle; below 1e-10 rad the identity.
	Quaternion(const AxisAngle<Type> &aa)
	{
		Quaternion &q = *this;
		const Type angle = aa.norm();

		if (angle < Type(1e-10)) {
			q(0) = 1;
			q(1) = q(2) = q(3) = 0;

		} else {
			const Vector3<Type> axis = aa / angle;
			const Type s = std::sin(angle / Type(2));
			q(0) = std::cos(angle / Type(2));
			q(1) = axis(0) * s;
			q(2) = axis(1) * s;
			q(3) = axis(2) * s;
		}
	}

	/**
	 * Shortest-arc rotation taking the direction of src onto that of dst.
	 * For opposite vectors (|src x dst| < eps and src . dst < 0) the half turn
	 * is about an axis perpendicular to src, built from the coordinate axis
	 * along src's smallest component.
	 */
	Quaternion(const Matrix31 &src, const Matrix31 &dst, const Type eps = Type(1e-5f))
	{
		Quaternion &q = *this;
		const Vector3<Type> s(src);
		const Vector3<Type> d(dst);
		Vector3<Type> cr = s.cross(d);
		const Type dt = s.dot(d);

		if (cr.norm() < eps && dt < Type(0)) {
			const Vector3<Type> a = s.abs();
			Vector3<Type> axis;

			if (a(0) < a(1) && a(0) < a(2)) {
				axis = Vector3<Type>(1, 0, 0);

			} else if (a(1) <= a(0) && a(1) < a(2)) {
				axis = Vector3<Type>(0, 1, 0);

			} else {
				axis = Vector3<Type>(0, 0, 1);
			}

			q(0) = Type(0);
			cr = s.cross(axis);

		} else {
			q(0) = dt + std::sqrt(s.norm_squared() * d.norm_squared());
		}

		q(1) = cr(0);
		q(2) = cr(1);
		q(3) = cr(2);
		q.normalize();
	}

	// Hamilton product (*this) (x) p: rotating by the result rotates by p first.
	Quaternion operator*(const Quaternion &p) const
	{
		const Quaternion &q = *this;
		Quaternion r;
		r(0) = q(0) * p(0) - q(1) * p(1) - q(2) * p(2) - q(3) * p(3);
		r(1) = q(0) * p(1) + q(1) * p(0) + q(2) * p(3) - q(3) * p(2);
		r(2) = q(0) * p(2) - q(1) * p(3) + q(2) * p(0) + q(3) * p(1);
		r(3) = q(0) * p(3) + q(1) * p(2) - q(2) * p(1) + q(3) * p(0);
		return r;
	}

	void operator*=(const Quaternion &other)
	{
		*this = (*this) * other;
	}

	Quaternion operator*(Type scalar) const
	{
		return Matrix41::operator*(scalar);
	}

	void operator*=(Type scalar)
	{
		Matrix41::operator*=(scalar);
	}

	Quaternion operator/(Type scalar) const
	{
		return Matrix41::operator/(scalar);
	}

	Quaternion operator+(const Quaternion &other) const
	{
		return Matrix41::operator+(other);
	}

	Quaternion operator-(const Quaternion &other) const
	{
		return Matrix41::operator-(other);
	}

	Quaternion operator-() const
	{
		return Matrix41::operator-();
	}

	// Conjugate divided by the squared norm.
	Quaternion inversed() const
	{
		const Quaternion &q = *this;
		const Type normSq = q.norm_squared();
		return Quaternion(q(0) / normSq, -q(1) / normSq, -q(2) / normSq, -q(3) / normSq);
	}

	void invert()
	{
		*this = inversed();
	}

	Quaternion unit() const
	{
		return Vector<Type, 4>::unit();
	}

	Quaternion normalized() const
	{
		return unit();
	}

	// The representative of {q, -q} whose first element above FLT_EPSILON in
	// magnitude (in the order w, x, y, z) is positive.
	Quaternion canonical() const
	{
		const Quaternion &q = *this;

		for (size_t i = 0; i < 4; i++) {
			if (std::fabs(q(i)) > Type(FLT_EPSILON)) {
				return q * sign(q(i));
			}
		}

		return q;
	}

	void canonicalize()
	{
		*this = canonical();
	}

	// Vector part of q (x) (0, v) (x) q^-1.
	Vector3<Type> rotateVector(const Matrix31 &vec) const
	{
		const Quaternion &q = *this;
		const Quaternion v(Type(0), vec(0, 0), vec(1, 0), vec(2, 0));
		const Quaternion res = q * v * q.inversed();
		return Vector3<Type>(res(1), res(2), res(3));
	}

	// Vector part of q^-1 (x) (0, v) (x) q.
	Vector3<Type> rotateVectorInverse(const Matrix31 &vec) const
	{
		const Quaternion &q = *this;
		const Quaternion v(Type(0), vec(0, 0), vec(1, 0), vec(2, 0));
		const Quaternion res = q.inversed() * v * q;
		return Vector3<Type>(res(1), res(2), res(3));
	}

	// The vector part (x, y, z).
	Vector3<Type> imag() const
	{
		const Quaternion &q = *this;
		return Vector3<Type>(q(1), q(2), q(3));
	}

	// Third column of the rotation matrix: the body z axis in earth coordinates.
	Vector3<Type> dcm_z() const
	{
		const Quaternion &q = *this;
		const Type a = q(0);
		const Type b = q(1);
		const Type c = q(2);
		const Type d = q(3);
		return Vector3<Type>(Type(2) * (a * c + b * d),
				     Type(2) * (c * d - a * b),
				     a * a - b * b - c * c + d * d);
	}

	// Applies a further rotation in the earth frame: q becomes Quaternion(aa) (x) q.
	void rotate(const AxisAngle<Type> &aa)
	{
		*this = Quaternion(aa) * (*this);
	}
};

template<typename Type>
Quaternion<Type> operator*(Type scalar, const Quaternion<Type> &q)
{
	return q * scalar;
}

using Quatf = Quaternion<float>;
using Quaternionf = Quaternion<float>;
using Quatd = Quaternion<double>;
using Quaterniond = Quaternion<double>;

} // namespace matrix

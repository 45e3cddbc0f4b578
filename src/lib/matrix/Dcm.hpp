/**
 * @file Dcm.hpp
 *
 * Direction cosine matrix. An attitude Dcm rotates body-frame vectors into the
 * earth frame (north-east-down): v_earth = R * v_body.
 */

#pragma once

#include "SquareMatrix.hpp"
#include "Vector3.hpp"

namespace matrix
{

template<typename Type>
class Quaternion;

template<typename Type>
class Euler;

template<typename Type>
class AxisAngle;

template<typename Type>
class Dcm : public SquareMatrix<Type, 3>
{
public:
	// The identity rotation.
	Dcm()
	{
		(*this) = eye<Type, 3>();
	}

	explicit Dcm(const Type data_[3][3]) :
		SquareMatrix<Type, 3>(data_)
	{
	}

	explicit Dcm(const Type data_[9]) :
		SquareMatrix<Type, 3>(data_)
	{
	}

	Dcm(const Matrix<Type, 3, 3> &other) :
		SquareMatrix<Type, 3>(other)
	{
	}

	// From a quaternion (w, x, y, z); q is taken as unit length.
	Dcm(const Quaternion<Type> &q)
	{
		Dcm &dcm = *this;
		const Type a = q(0);
		const Type b = q(1);
		const Type c = q(2);
		const Type d = q(3);
		const Type aa = a * a;
		const Type ab = a * b;
		const Type ac = a * c;
		const Type ad = a * d;
		const Type bb = b * b;
		const Type bc = b * c;
		const Type bd = b * d;
		const Type cc = c * c;
		const Type cd = c * d;
		const Type dd = d * d;
		dcm(0, 0) = aa + bb - cc - dd;
		dcm(0, 1) = Type(2) * (bc - ad);
		dcm(0, 2) = Type(2) * (ac + bd);
		dcm(1, 0) = Type(2) * (bc + ad);
		dcm(1, 1) = aa - bb + cc - dd;
		dcm(1, 2) = Type(2) * (cd - ab);
		dcm(2, 0) = Type(2) * (bd - ac);
		dcm(2, 1) = Type(2) * (ab + cd);
		dcm(2, 2) = aa - bb - cc + dd;
	}

	// From Tait-Bryan angles: rotation about z by yaw, then y by pitch, then x by roll.
	Dcm(const Euler<Type> &euler)
	{
		Dcm &dcm = *this;
		const Type cosPhi = std::cos(euler.phi());
		const Type sinPhi = std::sin(euler.phi());
		const Type cosThe = std::cos(euler.theta());
		const Type sinThe = std::sin(euler.theta());
		const Type cosPsi = std::cos(euler.psi());
		const Type sinPsi = std::sin(euler.psi());

		dcm(0, 0) = cosThe * cosPsi;
		dcm(0, 1) = -cosPhi * sinPsi + sinPhi * sinThe * cosPsi;
		dcm(0, 2) = sinPhi * sinPsi + cosPhi * sinThe * cosPsi;

		dcm(1, 0) = cosThe * sinPsi;
		dcm(1, 1) = cosPhi * cosPsi + sinPhi * sinThe * sinPsi;
		dcm(1, 2) = -sinPhi * cosPsi + cosPhi * sinThe * sinPsi;

		dcm(2, 0) = -sinThe;
		dcm(2, 1) = sinPhi * cosThe;
		dcm(2, 2) = cosPhi * cosThe;
	}

	using SquareMatrix<Type, 3>::operator*;

	// Rotates a vector.
	Vector3<Type> operator*(const Matrix<Type, 3, 1> &v) const
	{
		return Matrix<Type, 3, 3>::operator*(v);
	}

	// From an axis-angle vector (through the quaternion).
	Dcm(const AxisAngle<Type> &aa)
	{
		*this = Dcm(Quaternion<Type>(aa));
	}
};

using Dcmf = Dcm<float>;
using Dcmd = Dcm<double>;

} // namespace matrix

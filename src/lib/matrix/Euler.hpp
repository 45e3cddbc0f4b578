/**
 * @file Euler.hpp
 *
 * Tait-Bryan angles (phi, theta, psi) = (roll, pitch, yaw) in rad, applied in
 * the order yaw, then pitch, then roll.
 */

#pragma once

#include "Dcm.hpp"
#include "Vector.hpp"

namespace matrix
{

template<typename Type>
class Quaternion;

template<typename Type>
class Euler : public Vector<Type, 3>
{
public:
	// Zero angles.
	Euler() = default;

	Euler(const Matrix<Type, 3, 1> &other) :
		Vector<Type, 3>(other)
	{
	}

	Euler(Type phi_, Type theta_, Type psi_)
	{
		phi() = phi_;
		theta() = theta_;
		psi() = psi_;
	}

	/**
	 * From a rotation matrix. Within 0.001 rad of pitch +-90 deg (gimbal lock)
	 * roll is set to 0 and the whole rotation about z goes into yaw. The asin
	 * argument is clamped to [-1, 1], so rounding in a nearly vertical matrix
	 * gives pitch +-90 deg instead of NaN.
	 */
	Euler(const Dcm<Type> &dcm)
	{
		Type s = -dcm(2, 0);

		if (s > Type(1)) {
			s = Type(1);

		} else if (s < Type(-1)) {
			s = Type(-1);
		}

		theta() = std::asin(s);

		if (std::fabs(theta() - Type(M_PI / 2)) < Type(1.0e-3)) {
			phi() = 0;
			psi() = std::atan2(dcm(1, 2), dcm(0, 2));

		} else if (std::fabs(theta() + Type(M_PI / 2)) < Type(1.0e-3)) {
			phi() = 0;
			psi() = std::atan2(-dcm(1, 2), -dcm(0, 2));

		} else {
			phi() = std::atan2(dcm(2, 1), dcm(2, 2));
			psi() = std::atan2(dcm(1, 0), dcm(0, 0));
		}
	}

	Euler(const Quaternion<Type> &q) :
		Euler(Dcm<Type>(q))
	{
	}

	inline Type phi() const
	{
		return (*this)(0);
	}

	inline Type theta() const
	{
		return (*this)(1);
	}

	inline Type psi() const
	{
		return (*this)(2);
	}

	inline Type &phi()
	{
		return (*this)(0);
	}

	inline Type &theta()
	{
		return (*this)(1);
	}

	inline Type &psi()
	{
		return (*this)(2);
	}
};

using Eulerf = Euler<float>;
using Eulerd = Euler<double>;

} // namespace matrix

#include "AttitudeControl.hpp"

#include <mathlib/math/Limits.hpp>

using matrix::Quatf;
using matrix::Vector3f;

void AttitudeControl::setProportionalGain(const Vector3f &proportional_gain, const float yaw_weight)
{
	_yaw_w = math::constrain(yaw_weight, 0.f, 1.f);
	_proportional_gain = proportional_gain;

	if (_yaw_w > 0.0001f) {
		_proportional_gain(2) /= _yaw_w;
	}
}

Vector3f AttitudeControl::update(const Quatf &q) const
{
	Quatf qd = _attitude_setpoint_q;

	// The body z (thrust) axis now and in the setpoint, in earth axes.
	const Vector3f e_z = q.dcm_z();
	const Vector3f e_z_d = qd.dcm_z();

	// The reduced setpoint: the current attitude tilted onto the desired
	// thrust axis, keeping the current yaw. With the thrust axes nearly
	// opposite the tilt has no defined direction: use the full setpoint.
	Quatf qd_red(e_z, e_z_d, 0.00001f);

	if (fabsf(qd_red(1)) > 0.99999f || fabsf(qd_red(2)) > 0.99999f) {
		qd_red = qd;

	} else {
		qd_red = qd_red * q;
	}

	// The rotation about the thrust axis that remains; demand only the
	// yaw-weight fraction of it. Clamping keeps acos and asin in range.
	Quatf q_mix = qd_red.inversed() * qd;
	q_mix.canonicalize();
	q_mix(0) = math::constrain(q_mix(0), -1.f, 1.f);
	q_mix(3) = math::constrain(q_mix(3), -1.f, 1.f);
	qd = qd_red * Quatf(cosf(_yaw_w * acosf(q_mix(0))), 0.f, 0.f, sinf(_yaw_w * asinf(q_mix(3))));

	// Attitude error: twice the sine of the half-angle times the axis.
	const Quatf qe = q.inversed() * qd;
	const Vector3f eq = 2.f * qe.canonical().imag();

	Vector3f rate_setpoint = eq.emult(_proportional_gain);

	// Yaw rate feed-forward about the earth z axis, seen in body axes.
	if (isfinite(_yawspeed_setpoint)) {
		rate_setpoint += q.inversed().dcm_z() * _yawspeed_setpoint;
	}

	for (int i = 0; i < 3; i++) {
		rate_setpoint(i) = math::constrain(rate_setpoint(i), -_rate_limit(i), _rate_limit(i));
	}

	return rate_setpoint;
}

#include "RateControl.hpp"

#include <mathlib/math/Limits.hpp>

#include <math.h>

using matrix::Vector3f;

namespace
{
// Reciprocal of 400 deg/s in rad/s: at and beyond that error the integrator
// stops growing.
constexpr float INTEGRATOR_ERROR_SCALE = 0.14323945f;
}

void RateControl::setGains(const Vector3f &P, const Vector3f &I, const Vector3f &D)
{
	_gain_p = P;
	_gain_i = I;
	_gain_d = D;
}

void RateControl::setSaturationStatus(const matrix::Vector3<bool> &saturation_positive,
				      const matrix::Vector3<bool> &saturation_negative)
{
	for (int i = 0; i < 3; i++) {
		_control_allocator_saturation_positive[i] = saturation_positive(i);
		_control_allocator_saturation_negative[i] = saturation_negative(i);
	}
}

Vector3f RateControl::update(const Vector3f &rate, const Vector3f &rate_sp, const Vector3f &angular_accel,
			     const float dt, const bool landed)
{
	Vector3f rate_error = rate_sp - rate;

	// The integrator term is the state from before this cycle.
	const Vector3f torque = _gain_p.emult(rate_error) + _rate_int - _gain_d.emult(angular_accel)
				+ _gain_ff.emult(rate_sp);

	if (!landed) {
		updateIntegral(rate_error, dt);
	}

	return torque;
}

void RateControl::updateIntegral(Vector3f &rate_error, const float dt)
{
	for (int i = 0; i < 3; i++) {
		// Never integrate further into a saturated direction; unwinding is allowed.
		if (_control_allocator_saturation_positive[i]) {
			rate_error(i) = math::min(rate_error(i), 0.f);
		}

		if (_control_allocator_saturation_negative[i]) {
			rate_error(i) = math::max(rate_error(i), 0.f);
		}

		// Large errors (fast manoeuvres, a stuck vehicle) integrate less,
		// nothing from 400 deg/s on.
		const float scaled_error = rate_error(i) * INTEGRATOR_ERROR_SCALE;
		const float i_factor = math::max(0.f, 1.f - scaled_error * scaled_error);

		const float candidate = _rate_int(i) + i_factor * _gain_i(i) * rate_error(i) * dt;

		if (isfinite(candidate)) {
			_rate_int(i) = math::constrain(candidate, -_lim_int(i), _lim_int(i));
		}
	}
}

void RateControl::getRateControlStatus(rate_ctrl_status_s &rate_ctrl_status) const
{
	rate_ctrl_status.rollspeed_integ = _rate_int(0);
	rate_ctrl_status.pitchspeed_integ = _rate_int(1);
	rate_ctrl_status.yawspeed_integ = _rate_int(2);
}

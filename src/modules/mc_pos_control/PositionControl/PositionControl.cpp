#include "PositionControl.hpp"

#include "ControlMath.hpp"

#include <mathlib/math/Limits.hpp>

#include <float.h>

using matrix::Vector2f;
using matrix::Vector3f;

const trajectory_setpoint_s PositionControl::empty_trajectory_setpoint = {
	0,
	{NAN, NAN, NAN},
	{NAN, NAN, NAN},
	{NAN, NAN, NAN},
	{NAN, NAN, NAN},
	NAN,
	NAN,
};

void PositionControl::setVelocityGains(const Vector3f &P, const Vector3f &I, const Vector3f &D)
{
	_gain_vel_p = P;
	_gain_vel_i = I;
	_gain_vel_d = D;
}

void PositionControl::setVelocityLimits(const float vel_horizontal, const float vel_up, const float vel_down)
{
	_lim_vel_horizontal = vel_horizontal;
	_lim_vel_up = vel_up;
	_lim_vel_down = vel_down;
}

void PositionControl::setThrustLimits(const float min, const float max)
{
	_lim_thr_min = math::max(min, 0.001f);
	_lim_thr_max = max;
}

void PositionControl::setHoverThrust(const float hover_thrust)
{
	_hover_thrust = math::constrain(hover_thrust, HOVER_THRUST_MIN, HOVER_THRUST_MAX);
}

void PositionControl::updateHoverThrust(const float hover_thrust_new)
{
	// The same acceleration setpoint keeps giving the same thrust:
	// hover_new (a_new - g) = hover_prev (a_prev - g).
	const float previous_hover_thrust = _hover_thrust;
	setHoverThrust(hover_thrust_new);
	_vel_int(2) += (_acc_sp(2) - CONSTANTS_ONE_G) * previous_hover_thrust / _hover_thrust
		       + CONSTANTS_ONE_G - _acc_sp(2);
}

void PositionControl::setState(const PositionControlStates &states)
{
	_pos = states.position;
	_vel = states.velocity;
	_yaw = states.yaw;
	_vel_dot = states.acceleration;
}

void PositionControl::setInputSetpoint(const trajectory_setpoint_s &setpoint)
{
	_pos_sp = Vector3f(setpoint.position);
	_vel_sp = Vector3f(setpoint.velocity);
	_acc_sp = Vector3f(setpoint.acceleration);
	_yaw_sp = setpoint.yaw;
	_yawspeed_sp = setpoint.yawspeed;
}

bool PositionControl::update(const float dt)
{
	const bool valid = _inputValid();

	if (valid) {
		_positionControl();
		_velocityControl(dt);

		_yawspeed_sp = isfinite(_yawspeed_sp) ? _yawspeed_sp : 0.f;
		// Without a heading setpoint the current heading is kept.
		_yaw_sp = isfinite(_yaw_sp) ? _yaw_sp : _yaw;
	}

	return valid && _acc_sp.isAllFinite() && _thr_sp.isAllFinite();
}

void PositionControl::_positionControl()
{
	Vector3f vel_sp_position = (_pos_sp - _pos).emult(_gain_pos_p);
	// The P output is a correction on top of a given velocity, or the
	// velocity itself where none is given; a missing position adds nothing.
	ControlMath::addIfNotNanVector3f(_vel_sp, vel_sp_position);
	ControlMath::setZeroIfNanVector3f(vel_sp_position);

	// Within the speed limit the position correction goes before the feed-forward.
	_vel_sp.xy() = ControlMath::constrainXY(Vector2f(vel_sp_position.xy()),
						Vector2f((_vel_sp - vel_sp_position).xy()), _lim_vel_horizontal);
	_vel_sp(2) = math::constrain(_vel_sp(2), -_lim_vel_up, _lim_vel_down);
}

void PositionControl::_velocityControl(const float dt)
{
	// The vertical integrator never holds more than one g.
	_vel_int(2) = math::constrain(_vel_int(2), -CONSTANTS_ONE_G, CONSTANTS_ONE_G);

	// PID with the derivative taken from the acceleration estimate.
	Vector3f vel_error = _vel_sp - _vel;
	const Vector3f acc_sp_velocity = vel_error.emult(_gain_vel_p) + _vel_int - _vel_dot.emult(_gain_vel_d);
	ControlMath::addIfNotNanVector3f(_acc_sp, acc_sp_velocity);

	_accelerationControl();

	// Vertical anti-windup: no integration further into a saturated thrust.
	if ((_thr_sp(2) >= -_lim_thr_min && vel_error(2) >= 0.f)
	    || (_thr_sp(2) <= -_lim_thr_max && vel_error(2) <= 0.f)) {
		vel_error(2) = 0.f;
	}

	// Vertical thrust first, but some horizontal thrust always remains.
	const Vector2f thrust_sp_xy(_thr_sp.xy());
	const float thrust_sp_xy_norm = thrust_sp_xy.norm();
	const float allocated_horizontal_thrust = math::min(thrust_sp_xy_norm, _lim_thr_xy_margin);
	const float thrust_z_max_squared = _lim_thr_max * _lim_thr_max
					   - allocated_horizontal_thrust * allocated_horizontal_thrust;
	_thr_sp(2) = fmaxf(_thr_sp(2), -sqrtf(thrust_z_max_squared));

	const float thrust_max_xy_squared = _lim_thr_max * _lim_thr_max - _thr_sp(2) * _thr_sp(2);
	const float thrust_max_xy = (thrust_max_xy_squared > 0.f) ? sqrtf(thrust_max_xy_squared) : 0.f;

	if (thrust_sp_xy_norm > thrust_max_xy) {
		_thr_sp.xy() = thrust_sp_xy / thrust_sp_xy_norm * thrust_max_xy;
	}

	// Horizontal anti-windup: the error is reduced by the acceleration the
	// limited thrust cannot produce.
	const Vector2f acc_sp_xy(_acc_sp.xy());
	const Vector2f acc_sp_xy_produced = Vector2f(_thr_sp.xy()) * (CONSTANTS_ONE_G / _hover_thrust);
	const float arw_gain = 2.f / _gain_vel_p(0);
	const Vector2f acc_limited_xy = (acc_sp_xy.norm_squared() > acc_sp_xy_produced.norm_squared())
					? acc_sp_xy_produced : acc_sp_xy;
	vel_error.xy() = Vector2f(vel_error.xy()) - arw_gain * (acc_sp_xy - acc_limited_xy);

	// Axes without a velocity setpoint do not integrate.
	ControlMath::setZeroIfNanVector3f(vel_error);
	_vel_int += vel_error.emult(_gain_vel_i) * dt;
}

void PositionControl::_accelerationControl()
{
	// The horizontal acceleration tilts the thrust, assuming it also holds
	// one g: 96.17039 = g^2.
	const float z_specific_force = -CONSTANTS_ONE_G;
	Vector3f body_z = Vector3f(-_acc_sp(0), -_acc_sp(1), -z_specific_force)
			  * (1.f / sqrtf(_acc_sp(0) * _acc_sp(0) + _acc_sp(1) * _acc_sp(1) + 96.17039f));
	ControlMath::limitTilt(body_z, Vector3f(0.f, 0.f, 1.f), _lim_tilt);

	// The hover thrust gives one g.
	float collective_thrust = (_acc_sp(2) * _hover_thrust * 0.10197162f - _hover_thrust) / body_z(2);
	collective_thrust = math::min(collective_thrust, -_lim_thr_min);
	_thr_sp = body_z * collective_thrust;
}

bool PositionControl::_inputValid()
{
	bool valid = true;

	// Every axis is commanded in at least one way.
	for (int i = 0; i <= 2; i++) {
		valid = valid && (isfinite(_pos_sp(i)) || isfinite(_vel_sp(i)) || isfinite(_acc_sp(i)));
	}

	// x and y go together.
	valid = valid && (isfinite(_pos_sp(0)) == isfinite(_pos_sp(1)));
	valid = valid && (isfinite(_vel_sp(0)) == isfinite(_vel_sp(1)));
	valid = valid && (isfinite(_acc_sp(0)) == isfinite(_acc_sp(1)));

	// A setpoint needs the state it is compared with.
	for (int i = 0; i <= 2; i++) {
		if (isfinite(_pos_sp(i))) {
			valid = valid && isfinite(_pos(i));
		}

		if (isfinite(_vel_sp(i))) {
			valid = valid && isfinite(_vel(i)) && isfinite(_vel_dot(i));
		}
	}

	return valid;
}

void PositionControl::getLocalPositionSetpoint(vehicle_local_position_setpoint_s &local_position_setpoint) const
{
	local_position_setpoint.x = _pos_sp(0);
	local_position_setpoint.y = _pos_sp(1);
	local_position_setpoint.z = _pos_sp(2);
	local_position_setpoint.yaw = _yaw_sp;
	local_position_setpoint.yawspeed = _yawspeed_sp;
	local_position_setpoint.vx = _vel_sp(0);
	local_position_setpoint.vy = _vel_sp(1);
	local_position_setpoint.vz = _vel_sp(2);
	_acc_sp.copyTo(local_position_setpoint.acceleration);
	_thr_sp.copyTo(local_position_setpoint.thrust);
}

void PositionControl::getAttitudeSetpoint(vehicle_attitude_setpoint_s &attitude_setpoint) const
{
	ControlMath::thrustToAttitude(_thr_sp, _yaw_sp, attitude_setpoint);
	attitude_setpoint.yaw_sp_move_rate = _yawspeed_sp;
}

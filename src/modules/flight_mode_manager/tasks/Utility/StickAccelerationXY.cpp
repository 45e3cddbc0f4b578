/*
 * Models the vehicle as a point pushed by the stick and slowed by drag, and integrates it into
 * horizontal setpoints. generateSetpoints() runs one step in a fixed order: stick to acceleration,
 * minus drag, jerk limit, tilt limit, integration to velocity, position lock; getSetpoints() then
 * hands out the result. The velocity setpoint is the model's state from cycle to cycle, and a NAN
 * position setpoint means unlocked.
 */
#include "StickAccelerationXY.hpp"

#include "Sticks.hpp"

#include <mathlib/math/Limits.hpp>

#include <float.h>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{
constexpr float GRAVITY = 9.80665f;
constexpr float BRAKE_BOOST_TAU = 0.8f;
}

StickAccelerationXY::StickAccelerationXY(ModuleParams *parent) : ModuleParams(parent)
{
	// A boost of 1 leaves the drag unchanged.
	_brake_boost_filter.reset(1.f);
}

void StickAccelerationXY::resetVelocity(const Vector2f &velocity)
{
	// A NAN would stay in the integrated velocity, so an input with one bad axis is dropped whole.
	if (velocity.isAllFinite()) {
		_velocity_setpoint = velocity;
	}
}

void StickAccelerationXY::resetAcceleration(const Vector2f &acceleration)
{
	if (acceleration.isAllFinite()) {
		_acceleration_slew_rate_x.setForcedValue(acceleration(0));
		_acceleration_slew_rate_y.setForcedValue(acceleration(1));
	}
}

void StickAccelerationXY::scaleSideAndBack(Vector2f &stick_xy, float vel_manual, float vel_side, float vel_back)
{
	// With a vel_manual of 10 and a vel_side of 5 a full side stick becomes 0.5. A negative side
	// or back speed leaves its axis unscaled; vel_manual must not be zero.
	if (vel_side >= 0.f) {
		stick_xy(1) *= vel_side / vel_manual;
	}

	if ((vel_back >= 0.f) && (stick_xy(0) < 0.f)) {
		stick_xy(0) *= vel_back / vel_manual;
	}
}

void StickAccelerationXY::generateSetpoints(Vector2f stick_xy, float yaw, float yaw_sp, const Vector3f &position,
		const Vector2f &vel_sp_feedback, float dt)
{
	// Twice the configured acceleration: the drag takes half of it on average.
	const Vector2f acc_scale(2.f * _param_mpc_acc_hor.get(), 2.f * _param_mpc_acc_hor.get());
	const float vel_scale = math::min(_param_mpc_vel_manual.get(), _velocity_constraint);

	Sticks::limitStickUnitLengthXY(stick_xy);
	scaleSideAndBack(stick_xy, _param_mpc_vel_manual.get(), _param_mpc_vel_man_side.get(),
			 _param_mpc_vel_man_back.get());
	Sticks::rotateIntoHeadingFrameXY(stick_xy, yaw, yaw_sp);

	_acceleration_setpoint = stick_xy.emult(acc_scale);

	// Acceleration over speed as the coefficient makes a full stick settle at vel_scale: with 6
	// m/s² and 10 m/s it is 0.6, and at 10 m/s the unboosted drag of 6 cancels the stick.
	Vector2f drag = calculateDrag(acc_scale / vel_scale, dt, stick_xy, _velocity_setpoint);

	const bool sign_changed = (math::sign(_acceleration_setpoint(0)) != math::sign(_acceleration_setpoint_prev(0)))
				  || (math::sign(_acceleration_setpoint(1)) != math::sign(_acceleration_setpoint_prev(1)));

	if ((_acceleration_setpoint.norm_squared() < FLT_EPSILON) || sign_changed) {
		// The drag only brings the velocity to zero, never reverses it.
		if (_velocity_setpoint.norm_squared() < drag.norm_squared() * dt * dt) {
			// At 0.0009 m/s with a boosted coefficient of 1.8 the drag is 1.8 * 0.03 = 0.054 m/s².
			// Over 0.02 s that takes off 0.00108 m/s, more than is left, so both become zero.
			drag.setZero();
			_velocity_setpoint.setZero();
		}
	}

	_acceleration_setpoint -= drag;
	applyJerkLimit(dt);
	applyTiltLimit(_acceleration_setpoint);
	// Integrated after both limits, so that the velocity setpoint matches the acceleration
	// actually commanded.
	_velocity_setpoint += _acceleration_setpoint * dt;
	lockPosition(position, vel_sp_feedback);
	_acceleration_setpoint_prev = _acceleration_setpoint;
}

void StickAccelerationXY::getSetpoints(Vector3f &pos_sp, Vector3f &vel_sp, Vector3f &acc_sp) const
{
	pos_sp(0) = _position_setpoint(0);
	pos_sp(1) = _position_setpoint(1);
	vel_sp(0) = _velocity_setpoint(0);
	vel_sp(1) = _velocity_setpoint(1);
	acc_sp(0) = _acceleration_setpoint(0);
	acc_sp(1) = _acceleration_setpoint(1);
}

Vector2f StickAccelerationXY::calculateDrag(const Vector2f &drag_coefficient, float dt, const Vector2f &stick_xy,
		const Vector2f &vel_sp)
{
	_brake_boost_filter.setParameters(dt, BRAKE_BOOST_TAU);

	// Centred sticks brake harder than the plain drag: with a manual speed of 10 the boost heads
	// for sqrt(10) = 3.16, and for 2 at speeds of 4 or less. The filter eases it in and out to
	// avoid a step in the drag.
	if (stick_xy.norm_squared() < FLT_EPSILON) {
		_brake_boost_filter.update(math::max(2.f, sqrtf(_param_mpc_vel_manual.get())));

	} else {
		_brake_boost_filter.update(1.f);
	}

	const Vector2f coefficient = drag_coefficient * _brake_boost_filter.getState();
	const float speed = vel_sp.norm();
	// Below 1 m/s the root keeps the drag up (0.25 m/s counts as 0.5), so the velocity reaches
	// zero instead of fading ever more slowly.
	const float speed_shape = (speed < 1.f) ? sqrtf(speed) : speed;
	return coefficient.emult(vel_sp.unit_or_zero() * speed_shape);
}

void StickAccelerationXY::applyJerkLimit(float dt)
{
	// Splits the jerk along the direction of change, so the limit holds for the vector. For a
	// change of (3, 4) and a jerk of 8 the rates are 4.8 and 6.4, and both axes need 0.625 s.
	const Vector2f dir = (_acceleration_setpoint - _acceleration_setpoint_prev).unit_or_zero();
	_acceleration_slew_rate_x.setSlewRate(fabsf(dir(0)) * _param_mpc_jerk_max.get());
	_acceleration_slew_rate_y.setSlewRate(fabsf(dir(1)) * _param_mpc_jerk_max.get());
	_acceleration_setpoint(0) = _acceleration_slew_rate_x.update(_acceleration_setpoint(0), dt);
	_acceleration_setpoint(1) = _acceleration_slew_rate_y.update(_acceleration_setpoint(1), dt);
}

void StickAccelerationXY::applyTiltLimit(Vector2f &acceleration)
{
	takeoff_status_s takeoff_status{};
	_takeoff_status_sub.copy(&takeoff_status);
	// A limit of 0.35 rad allows 0.365 * 9.81 = 3.58 m/s²; a longer vector is shortened without
	// turning it.
	const float max_acceleration = tanf(takeoff_status.tilt_limit) * GRAVITY;

	if (acceleration.norm() > max_acceleration) {
		acceleration = acceleration.unit_or_zero() * max_acceleration;
	}
}

void StickAccelerationXY::lockPosition(const Vector3f &pos, const Vector2f &vel_sp_feedback)
{
	// Judged by the velocity setpoint, not the measured speed: the lock waits until the drag has
	// brought the setpoint to practically zero.
	const bool moving = _velocity_setpoint.norm_squared() > FLT_EPSILON;
	const bool locked = _position_setpoint.isAllFinite();

	if (!moving && !locked) {
		_position_setpoint = Vector2f(pos(0), pos(1));

	} else if (moving && locked) {
		_position_setpoint.setNaN();

		// Continue from the controller's velocity: no jump from the dropped position error.
		if (vel_sp_feedback.isAllFinite()) {
			_velocity_setpoint = vel_sp_feedback;
		}
	}
}

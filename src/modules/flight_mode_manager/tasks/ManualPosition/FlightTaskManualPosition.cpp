/*
 * Turns the pitch and roll sticks into a horizontal velocity setpoint and switches to a position
 * hold when they are centred. Each override runs the altitude task's version first and then fills
 * in the horizontal axes. A finite horizontal position setpoint doubles as the lock flag, so
 * whatever writes it also decides whether the hold is on.
 */
#include "FlightTaskManualPosition.hpp"

#include <StickAccelerationXY.hpp>
#include <mathlib/math/Limits.hpp>

#include <float.h>

using matrix::Vector2f;

bool FlightTaskManualPosition::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTaskManualAltitude::activate(last_setpoint);
	_position_setpoint(0) = _position(0);
	_position_setpoint(1) = _position(1);
	_velocity_setpoint(0) = _velocity_setpoint(1) = 0.f;
	return ret;
}

bool FlightTaskManualPosition::updateInitialize()
{
	const bool ret = FlightTaskManualAltitude::updateInitialize();
	return ret && isfinite(_position(0)) && isfinite(_position(1)) && isfinite(_velocity(0)) && isfinite(_velocity(1));
}

void FlightTaskManualPosition::_scaleSticks()
{
	FlightTaskManualAltitude::_scaleSticks();

	Vector2f stick_xy = _sticks.getPitchRollExpo();
	Sticks::limitStickUnitLengthXY(stick_xy);
	const float vel_manual = _param_mpc_vel_manual.get();
	// The side and back speeds become ratios to the manual speed, so they shrink in proportion
	// when the estimator lowers the scale below.
	StickAccelerationXY::scaleSideAndBack(stick_xy, vel_manual, _param_mpc_vel_man_side.get(),
					      _param_mpc_vel_man_back.get());

	float velocity_scale = vel_manual;
	const float vxy_max = _sub_vehicle_local_position.get().vxy_max;

	if (isfinite(vxy_max)) {
		// With a manual speed of 10 and a vxy_max of 4 the scale is 4; with a vxy_max of 0.1 it is
		// 0.3, so the sticks keep some effect.
		velocity_scale = math::max(math::min(vel_manual, vxy_max), MIN_VELOCITY_SCALE);
	}

	Vector2f velocity_xy = stick_xy * velocity_scale;
	Sticks::rotateIntoHeadingFrameXY(velocity_xy, _yaw, _yaw_setpoint);

	if (_collision_prevention.is_active()) {
		_collision_prevention.modifySetpoint(velocity_xy, velocity_scale, Vector2f(_position(0), _position(1)),
						     Vector2f(_velocity(0), _velocity(1)));
	}

	_velocity_setpoint(0) = velocity_xy(0);
	_velocity_setpoint(1) = velocity_xy(1);
}

void FlightTaskManualPosition::_updateXYlock()
{
	const Vector2f velocity_xy(_velocity(0), _velocity(1));
	const bool apply_brake = Vector2f(_velocity_setpoint(0), _velocity_setpoint(1)).norm() < FLT_EPSILON;
	const float hold_max_xy = _param_mpc_hold_max_xy.get();
	// A limit of zero turns the speed condition off: the position then locks as soon as the sticks
	// are centred, however fast the vehicle is.
	const bool stopped = (hold_max_xy < FLT_EPSILON) || (velocity_xy.norm() < hold_max_xy);
	const bool locked = isfinite(_position_setpoint(0)) && isfinite(_position_setpoint(1));

	if (apply_brake && stopped && !locked) {
		_position_setpoint(0) = _position(0);
		_position_setpoint(1) = _position(1);

	} else if (apply_brake && locked) {
		// Holding: an estimator position reset moves the hold to where the vehicle is.
		const uint8_t xy_reset_counter = _sub_vehicle_local_position.get().xy_reset_counter;

		if (xy_reset_counter != _reset_counter) {
			_position_setpoint(0) = _position(0);
			_position_setpoint(1) = _position(1);
			_reset_counter = xy_reset_counter;
		}

	} else {
		// Sticks deflected, or centred but still too fast: without a position setpoint the zero
		// velocity setpoint does the braking.
		_position_setpoint(0) = _position_setpoint(1) = NAN;
	}
}

void FlightTaskManualPosition::_updateSetpoints()
{
	FlightTaskManualAltitude::_updateSetpoints();
	_acceleration_setpoint.setNaN();
	_updateXYlock();

	// Has to follow the lock, because the vane's yaw rate is added only when the horizontal
	// position setpoint is finite.
	_applyWeatherVane(_weathervane);
}

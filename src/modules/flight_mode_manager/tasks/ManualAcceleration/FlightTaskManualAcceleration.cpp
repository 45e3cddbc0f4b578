/*
 * Runs the smooth altitude task first, then replaces its yaw and horizontal setpoints with those
 * of the stick acceleration model. That model keeps state between cycles, so activation seeds it
 * and the estimator reset handlers seed it again.
 */
#include "FlightTaskManualAcceleration.hpp"

using matrix::Vector2f;

bool FlightTaskManualAcceleration::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTaskManualAltitudeSmoothVel::activate(last_setpoint);

	_stick_acceleration_xy.resetPosition();

	const Vector2f last_velocity(last_setpoint.velocity[0], last_setpoint.velocity[1]);
	// Continues from the previous task's velocity demand to avoid a step; if either component is
	// NaN, the measured velocity is taken for both.
	_stick_acceleration_xy.resetVelocity(last_velocity.isAllFinite() ? last_velocity
					     : Vector2f(_velocity(0), _velocity(1)));
	_stick_acceleration_xy.resetAcceleration(Vector2f(last_setpoint.acceleration[0], last_setpoint.acceleration[1]));
	return ret;
}

bool FlightTaskManualAcceleration::update()
{
	const bool ret = FlightTaskManualAltitudeSmoothVel::update();

	_stick_yaw.generateYawSetpoint(_yawspeed_setpoint, _yaw_setpoint, _sticks.getYawExpo(), _yaw,
				       _is_yaw_good_for_control, _deltatime);
	// Takes the yaw setpoint made just above, and the velocity setpoint fed back by the position
	// controller rather than the measured velocity.
	_stick_acceleration_xy.generateSetpoints(_sticks.getPitchRollExpo(), _yaw, _yaw_setpoint, _position,
			Vector2f(_velocity_setpoint_feedback(0), _velocity_setpoint_feedback(1)), _deltatime);
	_stick_acceleration_xy.getSetpoints(_position_setpoint, _velocity_setpoint, _acceleration_setpoint);

	_constraints.want_takeoff = _checkTakeoff();

	_applyWeatherVane(_weathervane);

	return ret;
}

void FlightTaskManualAcceleration::_ekfResetHandlerPositionXY(const Vector2f &delta_xy)
{
	(void)delta_xy;
	_stick_acceleration_xy.resetPosition();
}

void FlightTaskManualAcceleration::_ekfResetHandlerVelocityXY(const Vector2f &delta_vxy)
{
	(void)delta_vxy;
	// The delta is not needed, since _velocity was already read from the estimate after the reset.
	_stick_acceleration_xy.resetVelocity(Vector2f(_velocity(0), _velocity(1)));
}

/*
 * Captures position and yaw once at activation, then picks the horizontal and vertical demands
 * separately each cycle from what is still finite. A change of estimate in one direction therefore
 * leaves the other alone.
 */
#include "FlightTaskFailsafe.hpp"

bool FlightTaskFailsafe::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTask::activate(last_setpoint);
	_position_setpoint = _position;
	_velocity_setpoint.zero();
	// The vertical part stays in force until update() finds a finite height or vertical velocity
	// and sets it to NaN.
	_acceleration_setpoint = matrix::Vector3f(0.f, 0.f, BLIND_SINK_ACCELERATION);
	_yaw_setpoint = _yaw;
	_yawspeed_setpoint = 0.f;
	return ret;
}

bool FlightTaskFailsafe::update()
{
	const bool ret = FlightTask::update();

	if (isfinite(_position(0)) && isfinite(_position(1))) {
		// Hold the position setpoint.
		_velocity_setpoint(0) = _velocity_setpoint(1) = 0.f;
		_acceleration_setpoint(0) = _acceleration_setpoint(1) = 0.f;

	} else if (isfinite(_velocity(0)) && isfinite(_velocity(1))) {
		// Hold zero velocity.
		_position_setpoint(0) = _position_setpoint(1) = NAN;
		_acceleration_setpoint(0) = _acceleration_setpoint(1) = NAN;
	}

	if (isfinite(_position(2))) {
		_velocity_setpoint(2) = 0.f;
		_acceleration_setpoint(2) = NAN;

	} else if (isfinite(_velocity(2))) {
		_velocity_setpoint(2) = _param_mpc_land_speed.get();
		// Drops the captured height, which would otherwise compete with the descent speed.
		_position_setpoint(2) = NAN;
		_acceleration_setpoint(2) = NAN;
	}

	return ret;
}

/*
 * Shapes the altitude task's vertical velocity with a jerk-limited profile: each cycle the parent
 * turns the stick into a velocity, the smoothing runs toward it, and the smoothed state replaces
 * the vertical setpoints.
 */
#include "FlightTaskManualAltitudeSmoothVel.hpp"

#include "SmoothingZ.hpp"

bool FlightTaskManualAltitudeSmoothVel::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTaskManualAltitude::activate(last_setpoint);
	smoothing_z::reset(_smoothing, last_setpoint, _velocity(2), _position(2));
	return ret;
}

void FlightTaskManualAltitudeSmoothVel::_ekfResetHandlerPositionZ(float delta_z)
{
	(void)delta_z;
	_smoothing.setCurrentPosition(_position(2));
}

void FlightTaskManualAltitudeSmoothVel::_ekfResetHandlerVelocityZ(float delta_vz)
{
	(void)delta_vz;
	_smoothing.setCurrentVelocity(_velocity(2));
}

void FlightTaskManualAltitudeSmoothVel::_updateSetpoints()
{
	// Limits and feedback go in before update(), which uses them for the lock and the next
	// profile.
	smoothing_z::prepare(_smoothing, _param_mpc_jerk_max.get(), _param_mpc_acc_up_max.get(), _param_mpc_acc_down_max.get(),
			     _constraints, _velocity_setpoint_feedback(2), _position(2));
	FlightTaskManualAltitude::_updateSetpoints();
	_smoothing.update(_deltatime, _velocity_setpoint(2));
	smoothing_z::take(_smoothing, _jerk_setpoint, _acceleration_setpoint, _velocity_setpoint, _position_setpoint);
}

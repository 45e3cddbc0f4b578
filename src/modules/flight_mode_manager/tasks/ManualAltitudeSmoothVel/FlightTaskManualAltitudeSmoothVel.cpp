#include "FlightTaskManualAltitudeSmoothVel.hpp"

namespace
{
float finite_or(float value, float otherwise) { return isfinite(value) ? value : otherwise; }
} // namespace

bool FlightTaskManualAltitudeSmoothVel::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTaskManualAltitude::activate(last_setpoint);
	resetSmoothingZ(last_setpoint);
	return ret;
}

void FlightTaskManualAltitudeSmoothVel::resetSmoothingZ(const trajectory_setpoint_s &last_setpoint)
{
	_smoothing.reset(finite_or(last_setpoint.acceleration[2], 0.f), finite_or(last_setpoint.velocity[2], _velocity(2)),
			 finite_or(last_setpoint.position[2], _position(2)));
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

void FlightTaskManualAltitudeSmoothVel::setSmoothingLimitsZ()
{
	_smoothing.setMaxJerk(_param_mpc_jerk_max.get());
	_smoothing.setMaxAccelUp(_param_mpc_acc_up_max.get());
	_smoothing.setMaxVelUp(_constraints.speed_up);
	_smoothing.setMaxAccelDown(_param_mpc_acc_down_max.get());
	_smoothing.setMaxVelDown(_constraints.speed_down);
	_smoothing.setVelSpFeedback(_velocity_setpoint_feedback(2));
	_smoothing.setCurrentPositionEstimate(_position(2));
}

void FlightTaskManualAltitudeSmoothVel::takeSmoothingZ()
{
	_jerk_setpoint(2) = _smoothing.getCurrentJerk();
	_acceleration_setpoint(2) = _smoothing.getCurrentAcceleration();
	_velocity_setpoint(2) = _smoothing.getCurrentVelocity();
	_position_setpoint(2) = _smoothing.getCurrentPositionLocked();
}

void FlightTaskManualAltitudeSmoothVel::_updateSetpoints()
{
	setSmoothingLimitsZ();
	FlightTaskManualAltitude::_updateSetpoints();
	_smoothing.update(_deltatime, _velocity_setpoint(2));
	takeSmoothingZ();
}

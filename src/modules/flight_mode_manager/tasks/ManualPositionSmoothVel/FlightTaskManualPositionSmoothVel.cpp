/*
 * Runs the position task's velocities through two jerk-limited profiles, one for the horizontal
 * plane and one for the vertical, and outputs their state instead. In each cycle the limits and
 * feedback go in first, then the parent computes the stick velocities, then both profiles advance
 * and overwrite the setpoints. Estimator resets are passed on to the profiles, so that they
 * continue from the new state.
 */
#include "FlightTaskManualPositionSmoothVel.hpp"

#include <ManualAltitudeSmoothVel/SmoothingZ.hpp>

using matrix::Vector2f;
using smoothing_z::finite_or;

bool FlightTaskManualPositionSmoothVel::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTaskManualPosition::activate(last_setpoint);

	Vector2f position;
	Vector2f velocity;
	Vector2f acceleration;

	// Each value falls back on its own: a last setpoint with a finite velocity but a NAN position
	// starts at that velocity from the measured position.
	for (int i = 0; i < 2; i++) {
		position(i) = finite_or(last_setpoint.position[i], _position(i));
		velocity(i) = finite_or(last_setpoint.velocity[i], _velocity(i));
		acceleration(i) = finite_or(last_setpoint.acceleration[i], 0.f);
	}

	_smoothing_xy.reset(acceleration, velocity, position);
	smoothing_z::reset(_smoothing_z, last_setpoint, _velocity(2), _position(2));
	return ret;
}

void FlightTaskManualPositionSmoothVel::reActivate()
{
	FlightTaskManualPosition::reActivate();
	// The plane restarts from the measured velocity, the vertical axis from rest at the measured
	// height.
	_smoothing_xy.reset(Vector2f(), Vector2f(_velocity(0), _velocity(1)), Vector2f(_position(0), _position(1)));
	_smoothing_z.reset(0.f, 0.f, _position(2));
}

void FlightTaskManualPositionSmoothVel::_ekfResetHandlerPositionXY(const Vector2f &delta_xy)
{
	(void)delta_xy;
	// Moves a locked position as well, so the vehicle does not fly after the estimator's jump.
	_smoothing_xy.setCurrentPosition(Vector2f(_position(0), _position(1)));
}

void FlightTaskManualPositionSmoothVel::_ekfResetHandlerVelocityXY(const Vector2f &delta_vxy)
{
	(void)delta_vxy;
	_smoothing_xy.setCurrentVelocity(Vector2f(_velocity(0), _velocity(1)));
}

void FlightTaskManualPositionSmoothVel::_ekfResetHandlerPositionZ(float delta_z)
{
	(void)delta_z;
	_smoothing_z.setCurrentPosition(_position(2));
}

void FlightTaskManualPositionSmoothVel::_ekfResetHandlerVelocityZ(float delta_vz)
{
	(void)delta_vz;
	_smoothing_z.setCurrentVelocity(_velocity(2));
}

void FlightTaskManualPositionSmoothVel::_updateSetpoints()
{
	_smoothing_xy.setMaxJerk(_param_mpc_jerk_max.get());
	_smoothing_xy.setMaxAccel(_param_mpc_acc_hor_max.get());
	_smoothing_xy.setMaxVel(_param_mpc_vel_manual.get());
	_smoothing_xy.setVelSpFeedback(Vector2f(_velocity_setpoint_feedback(0), _velocity_setpoint_feedback(1)));
	_smoothing_xy.setCurrentPositionEstimate(Vector2f(_position(0), _position(1)));
	smoothing_z::prepare(_smoothing_z, _param_mpc_jerk_max.get(), _param_mpc_acc_up_max.get(),
			     _param_mpc_acc_down_max.get(), _constraints, _velocity_setpoint_feedback(2), _position(2));

	FlightTaskManualPosition::_updateSetpoints();

	_smoothing_xy.update(_deltatime, Vector2f(_velocity_setpoint(0), _velocity_setpoint(1)));
	_smoothing_z.update(_deltatime, _velocity_setpoint(2));

	const Vector2f jerk = _smoothing_xy.getCurrentJerk();
	const Vector2f acceleration = _smoothing_xy.getCurrentAcceleration();
	const Vector2f velocity = _smoothing_xy.getCurrentVelocity();
	const Vector2f position = _smoothing_xy.getCurrentPositionLocked();

	// Replaces the parent's results, including the position from _updateXYlock(): it is NAN here
	// until the profile is at rest with no target velocity. The acceleration the parent had
	// cleared is filled in again.
	for (int i = 0; i < 2; i++) {
		_jerk_setpoint(i) = jerk(i);
		_acceleration_setpoint(i) = acceleration(i);
		_velocity_setpoint(i) = velocity(i);
		_position_setpoint(i) = position(i);
	}

	// The height locks independently of the plane, so it can be held while the vehicle still moves
	// sideways.
	smoothing_z::take(_smoothing_z, _jerk_setpoint, _acceleration_setpoint, _velocity_setpoint, _position_setpoint);
}

/*
 * Runs the vertical velocity through one jerk-limited trajectory and supplies a position only
 * while it is locked. update() advances the profile planned in the previous cycle, copies its
 * state for the getters, settles limits and lock for the new target, and then plans the next
 * profile.
 */
#include "ManualVelocitySmoothingZ.hpp"

#include <float.h>

namespace
{
// Below these the vehicle counts as at rest.
constexpr float LOCK_MAX_VELOCITY = 0.1f;
constexpr float LOCK_MAX_ACCELERATION = 0.2f;
}

void ManualVelocitySmoothingZ::reset(float accel, float vel, float pos)
{
	_trajectory.reset(accel, vel, pos);
	_state = Trajectory{0.f, accel, vel, pos};
	_position_lock_active = false;
	_position_setpoint_locked = NAN;
}

void ManualVelocitySmoothingZ::setCurrentVelocity(float vel)
{
	_trajectory.setCurrentVelocity(vel);
	_state.v = vel;
}

void ManualVelocitySmoothingZ::setCurrentPosition(float pos)
{
	_trajectory.setCurrentPosition(pos);
	_position_estimate = pos;
	_state.x = pos;

	if (_position_lock_active) {
		_position_setpoint_locked = pos;
	}
}

void ManualVelocitySmoothingZ::update(float dt, float velocity_target)
{
	_trajectory.updateTraj(dt);
	_state = Trajectory{_trajectory.getCurrentJerk(), _trajectory.getCurrentAcceleration(),
			    _trajectory.getCurrentVelocity(), _trajectory.getCurrentPosition()};
	updateLimits(velocity_target);
	checkPositionLock(velocity_target);
	_trajectory.updateDurations(velocity_target);
}

void ManualVelocitySmoothingZ::updateLimits(float velocity_target)
{
	// Negative is up in NED.
	const bool up = velocity_target < 0.f;
	// The target's sign chooses the limits, not the present motion: while climbing at 2 m/s with a
	// target of 1 m/s down, the down limits already apply. A zero target takes the down limits
	// too.
	_trajectory.setMaxAccel(up ? _max_accel_up : _max_accel_down);
	_trajectory.setMaxVel(up ? _max_vel_up : _max_vel_down);
}

void ManualVelocitySmoothingZ::checkPositionLock(float velocity_target)
{
	// A centred stick alone does not lock: at 0.5 m/s the locked height stays NAN until the
	// profile has slowed below 0.1 m/s.
	if ((fabsf(_trajectory.getCurrentVelocity()) < LOCK_MAX_VELOCITY)
	    && (fabsf(_trajectory.getCurrentAcceleration()) < LOCK_MAX_ACCELERATION)
	    && (fabsf(velocity_target) <= FLT_EPSILON)) {
		_position_lock_active = true;
		_position_setpoint_locked = _state.x;

	} else {
		if (_position_lock_active) {
			// Continue from the velocity the controller used, not from zero.
			_trajectory.setCurrentVelocity(_velocity_setpoint_feedback);
			// The copy was made before this check, so it is corrected too; otherwise the getter
			// would return the hold's near-zero speed for this cycle.
			_state.v = _velocity_setpoint_feedback;
			_position_lock_active = false;
			_position_setpoint_locked = NAN;
		}

		// The profile restarts from the measured position.
		_trajectory.setCurrentPosition(_position_estimate);
	}
}

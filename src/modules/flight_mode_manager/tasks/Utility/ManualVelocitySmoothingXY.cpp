/*
 * Keeps one jerk-limited trajectory per horizontal axis and a copy of their state that the getters
 * return. update() first advances along the profile planned in the previous cycle, then decides
 * the lock, and only then plans toward the new target, so a new target shows in the output one
 * cycle later. The velocity feedback and the measured position must be set before update(), since
 * checkPositionLock() reads them.
 */
#include "ManualVelocitySmoothingXY.hpp"

#include <float.h>

using matrix::Vector2f;

namespace
{
// Below these the vehicle counts as at rest.
constexpr float LOCK_MAX_VELOCITY = 0.1f;
constexpr float LOCK_MAX_ACCELERATION = 0.2f;
}

void ManualVelocitySmoothingXY::reset(const Vector2f &accel, const Vector2f &vel, const Vector2f &pos)
{
	for (int i = 0; i < 2; i++) {
		_trajectory[i].reset(accel(i), vel(i), pos(i));
	}

	copyState();
	_position_lock_active = false;
	_position_setpoint_locked.setNaN();
}

void ManualVelocitySmoothingXY::setMaxJerk(float max_jerk)
{
	_trajectory[0].setMaxJerk(max_jerk);
	_trajectory[1].setMaxJerk(max_jerk);
}

void ManualVelocitySmoothingXY::setMaxAccel(float max_accel)
{
	_trajectory[0].setMaxAccel(max_accel);
	_trajectory[1].setMaxAccel(max_accel);
}

void ManualVelocitySmoothingXY::setMaxVel(float max_vel)
{
	_trajectory[0].setMaxVel(max_vel);
	_trajectory[1].setMaxVel(max_vel);
}

void ManualVelocitySmoothingXY::setCurrentVelocity(const Vector2f &vel)
{
	_trajectory[0].setCurrentVelocity(vel(0));
	_trajectory[1].setCurrentVelocity(vel(1));
	_state.v = vel;
}

void ManualVelocitySmoothingXY::setCurrentPosition(const Vector2f &pos)
{
	_trajectory[0].setCurrentPosition(pos(0));
	_trajectory[1].setCurrentPosition(pos(1));
	_position_estimate = pos;
	_state.x = pos;

	// A held position has to jump with the estimator, or the vehicle would fly to the old
	// coordinates.
	if (_position_lock_active) {
		_position_setpoint_locked = pos;
	}
}

void ManualVelocitySmoothingXY::copyState()
{
	for (int i = 0; i < 2; i++) {
		_state.j(i) = _trajectory[i].getCurrentJerk();
		_state.a(i) = _trajectory[i].getCurrentAcceleration();
		_state.v(i) = _trajectory[i].getCurrentVelocity();
		_state.x(i) = _trajectory[i].getCurrentPosition();
	}
}

void ManualVelocitySmoothingXY::update(float dt, const Vector2f &velocity_target)
{
	for (int i = 0; i < 2; i++) {
		_trajectory[i].updateTraj(dt);
	}

	copyState();
	checkPositionLock(velocity_target);

	for (int i = 0; i < 2; i++) {
		_trajectory[i].updateDurations(velocity_target(i));
	}

	// Makes both axes reach their targets together; otherwise the axis with the smaller change
	// would finish first and bend the path.
	VelocitySmoothing::timeSynchronization(_trajectory, 2);
}

void ManualVelocitySmoothingXY::checkPositionLock(const Vector2f &velocity_target)
{
	// The norms make the axes lock as one: 0.08 m/s on both gives 0.113 and does not lock, though
	// each alone is below 0.1.
	if ((_state.v.norm() < LOCK_MAX_VELOCITY) && (_state.a.norm() < LOCK_MAX_ACCELERATION)
	    && (velocity_target.norm() <= FLT_EPSILON)) {
		_position_lock_active = true;
		// Renewed in each cycle at rest, so the locked point follows the last of the profile's
		// motion.
		_position_setpoint_locked = _state.x;

	} else {
		if (_position_lock_active) {
			// Continue from the velocity the controller used, not from zero.
			setCurrentVelocity(_velocity_setpoint_feedback);
			_position_lock_active = false;
			_position_setpoint_locked.setNaN();
		}

		// The profile restarts from the measured position.
		_trajectory[0].setCurrentPosition(_position_estimate(0));
		_trajectory[1].setCurrentPosition(_position_estimate(1));
	}
}

/*
 * Meant to be driven once per cycle: the caller sets limits, velocity feedback and measured
 * height, calls update(), then reads the getters, which return the state stored by that call.
 */
#pragma once

// The vertical stick speed made jerk limited, with the altitude locked while
// the vehicle is at rest and the stick centred.

#include <VelocitySmoothing.hpp>

#include <math.h>

class ManualVelocitySmoothingZ
{
public:
	ManualVelocitySmoothingZ() = default;
	~ManualVelocitySmoothingZ() = default;

	void reset(float accel, float vel, float pos);

	// One cycle of dt (s) toward velocity_target (m/s, positive down).
	void update(float dt, float velocity_target);

	void setMaxJerk(float max_jerk) { _trajectory.setMaxJerk(max_jerk); }
	// Acceleration and speed limits are stored because update() picks the up or down pair by the
	// target's sign; the jerk limit is the same both ways and goes straight to the trajectory.
	void setMaxAccelUp(float max_accel_up) { _max_accel_up = max_accel_up; }
	void setMaxAccelDown(float max_accel_down) { _max_accel_down = max_accel_down; }
	void setMaxVelUp(float max_vel_up) { _max_vel_up = max_vel_up; }
	void setMaxVelDown(float max_vel_down) { _max_vel_down = max_vel_down; }

	void setVelSpFeedback(float vel_sp) { _velocity_setpoint_feedback = vel_sp; }
	// Only stored until the next update(), unlike setCurrentPosition(), which moves the profile
	// and a locked height at once.
	void setCurrentPositionEstimate(float pos) { _position_estimate = pos; }

	void setCurrentVelocity(float vel);
	void setCurrentPosition(float pos);

	float getCurrentJerk() const { return _state.j; }
	float getCurrentAcceleration() const { return _state.a; }
	float getCurrentVelocity() const { return _state.v; }
	float getCurrentPosition() const { return _state.x; }
	// NAN while unlocked.
	float getCurrentPositionLocked() const { return _position_setpoint_locked; }
	bool isPositionLocked() const { return _position_lock_active; }

private:
	void updateLimits(float velocity_target);
	void checkPositionLock(float velocity_target);

	VelocitySmoothing _trajectory{};
	bool _position_lock_active{false};
	float _position_setpoint_locked{NAN};
	float _velocity_setpoint_feedback{0.f};
	float _position_estimate{0.f};
	Trajectory _state{};

	// Zero until the setters run, so set them before the first update().
	float _max_accel_up{0.f};
	float _max_accel_down{0.f};
	float _max_vel_up{0.f};
	float _max_vel_down{0.f};
};

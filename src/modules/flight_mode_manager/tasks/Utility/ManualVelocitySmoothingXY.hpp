#pragma once

// The horizontal stick velocity made jerk limited on both axes (finishing
// together), with the position locked while the vehicle is at rest and the
// sticks centred.

#include <VelocitySmoothing.hpp>

#include <matrix/math.hpp>

#include <math.h>

class ManualVelocitySmoothingXY
{
public:
	ManualVelocitySmoothingXY() = default;
	~ManualVelocitySmoothingXY() = default;

	void reset(const matrix::Vector2f &accel, const matrix::Vector2f &vel, const matrix::Vector2f &pos);

	// One cycle of dt (s) toward velocity_target (m/s, north and east).
	void update(float dt, const matrix::Vector2f &velocity_target);

	void setMaxJerk(float max_jerk);
	void setMaxAccel(float max_accel);
	void setMaxVel(float max_vel);

	void setVelSpFeedback(const matrix::Vector2f &vel_sp) { _velocity_setpoint_feedback = vel_sp; }
	void setCurrentPositionEstimate(const matrix::Vector2f &pos) { _position_estimate = pos; }

	void setCurrentVelocity(const matrix::Vector2f &vel);
	void setCurrentPosition(const matrix::Vector2f &pos);

	matrix::Vector2f getCurrentJerk() const { return _state.j; }
	matrix::Vector2f getCurrentAcceleration() const { return _state.a; }
	matrix::Vector2f getCurrentVelocity() const { return _state.v; }
	matrix::Vector2f getCurrentPosition() const { return _state.x; }
	matrix::Vector2f getCurrentPositionLocked() const { return _position_setpoint_locked; }
	bool isPositionLocked() const { return _position_lock_active; }

private:
	struct State {
		matrix::Vector2f j;
		matrix::Vector2f a;
		matrix::Vector2f v;
		matrix::Vector2f x;
	};

	void copyState();
	void checkPositionLock(const matrix::Vector2f &velocity_target);

	VelocitySmoothing _trajectory[2];
	bool _position_lock_active{false};
	matrix::Vector2f _position_setpoint_locked{NAN, NAN};
	matrix::Vector2f _velocity_setpoint_feedback{};
	matrix::Vector2f _position_estimate{};
	State _state{};
};

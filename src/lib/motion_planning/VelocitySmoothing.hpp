#pragma once

// A time-optimal, jerk-limited velocity profile on one axis: at most three
// phases (constant jerk, constant acceleration, opposite constant jerk) from
// the current state to a target velocity, re-planned every cycle. Profiles
// of several axes can be stretched to finish together.

#include <stdint.h>

struct Trajectory {
	float j; // jerk
	float a; // acceleration
	float v; // velocity
	float x; // position
};

class VelocitySmoothing
{
public:
	explicit VelocitySmoothing(float initial_accel = 0.f, float initial_vel = 0.f, float initial_pos = 0.f);
	~VelocitySmoothing() = default;

	// Current and re-plan state = {0, accel, vel, pos}.
	void reset(float accel, float vel, float pos);

	// Re-plans toward vel_setpoint (clamped to the speed limit).
	void updateDurations(float vel_setpoint);

	// Re-plans toward the last target so that the profile lasts t_total.
	void updateDurationsGivenTotalTime(float t_total);

	// Advances the profile by dt x time_stretch.
	void updateTraj(float dt, float time_stretch = 1.f);

	// Stretches every shorter profile to the longest one.
	static void timeSynchronization(VelocitySmoothing *traj, int n_traj);

	void setMaxJerk(float max_jerk) { _max_jerk = max_jerk; }
	void setMaxAccel(float max_accel) { _max_accel = max_accel; }
	void setMaxVel(float max_vel) { _max_vel = max_vel; }
	float getMaxJerk() const { return _max_jerk; }
	float getMaxAccel() const { return _max_accel; }
	float getMaxVel() const { return _max_vel; }

	float getCurrentJerk() const { return _state.j; }
	float getCurrentAcceleration() const { return _state.a; }
	float getCurrentVelocity() const { return _state.v; }
	float getCurrentPosition() const { return _state.x; }
	float getVelSp() const { return _vel_sp; }

	// Both write the current and the re-plan state.
	void setCurrentVelocity(float vel) { _state.v = _state_init.v = vel; }
	void setCurrentPosition(float pos) { _state.x = _state_init.x = pos; }
	void setCurrentAcceleration(float accel) { _state.a = _state_init.a = accel; }

	float getTotalTime() const { return _T1 + _T2 + _T3; }
	float getT1() const { return _T1; }
	float getT2() const { return _T2; }
	float getT3() const { return _T3; }

private:
	int computeDirection() const;
	float computeVelAtZeroAcc() const;
	float computeT1(float a0, float v3, float j_max, float a_max) const;
	float computeT1(float T123, float a0, float v3, float j_max, float a_max) const;
	static float saturateT1ForAccel(float a0, float j_max, float T1, float a_max);
	static float computeT3(float T1, float a0, float j_max);
	float computeT2(float T1, float T3, float a0, float v3, float j_max) const;
	static Trajectory evaluatePoly(float j, float a0, float v0, float x0, float t, int d);

	float _vel_sp{0.f};
	float _max_jerk{22.f};
	float _max_accel{8.f};
	float _max_vel{6.f};

	Trajectory _state{};
	int _direction{0};
	Trajectory _state_init{};

	float _T1{0.f};
	float _T2{0.f};
	float _T3{0.f};
	float _local_time{0.f};
};

#pragma once

// The vertical smoothing steps the smooth altitude and position tasks share.

#include <ManualVelocitySmoothingZ.hpp>
#include <matrix/math.hpp>
#include <uORB/topics/trajectory_setpoint.h>
#include <uORB/topics/vehicle_constraints.h>

#include <math.h>

namespace smoothing_z
{

inline float finite_or(float value, float otherwise) { return isfinite(value) ? value : otherwise; }

// Seeds the smoothing from the last setpoint, the current state where it has none.
inline void reset(ManualVelocitySmoothingZ &smoothing, const trajectory_setpoint_s &last, float vz, float z)
{
	smoothing.reset(finite_or(last.acceleration[2], 0.f), finite_or(last.velocity[2], vz), finite_or(last.position[2], z));
}

// Limits from the parameters and the task's speed constraints, and this cycle's feedback.
inline void prepare(ManualVelocitySmoothingZ &smoothing, float jerk_max, float acc_up_max, float acc_down_max,
		    const vehicle_constraints_s &constraints, float vel_sp_feedback, float z)
{
	smoothing.setMaxJerk(jerk_max);
	smoothing.setMaxAccelUp(acc_up_max);
	smoothing.setMaxVelUp(constraints.speed_up);
	smoothing.setMaxAccelDown(acc_down_max);
	smoothing.setMaxVelDown(constraints.speed_down);
	smoothing.setVelSpFeedback(vel_sp_feedback);
	smoothing.setCurrentPositionEstimate(z);
}

// The smoothed state as the vertical setpoints; the height only while locked.
inline void take(const ManualVelocitySmoothingZ &smoothing, matrix::Vector3f &jerk, matrix::Vector3f &acceleration,
		 matrix::Vector3f &velocity, matrix::Vector3f &position)
{
	jerk(2) = smoothing.getCurrentJerk();
	acceleration(2) = smoothing.getCurrentAcceleration();
	velocity(2) = smoothing.getCurrentVelocity();
	position(2) = smoothing.getCurrentPositionLocked();
}

} // namespace smoothing_z

#pragma once

// A three-axis jerk-limited trajectory toward waypoints (previous, target,
// next): the velocity target points at the target (or, in a turn, at a point
// on the line ahead), is limited so that the vehicle can slow to the corner
// speed at the target, and is followed by one synchronised profile per axis
// that slows down when the vehicle falls behind it.

#include "TrajectoryConstraints.hpp"
#include "VelocitySmoothing.hpp"

#include <matrix/math.hpp>

class PositionSmoothing
{
public:
	struct PositionSmoothingSetpoints {
		matrix::Vector3f jerk;
		matrix::Vector3f acceleration;
		matrix::Vector3f velocity;
		matrix::Vector3f position;
		matrix::Vector3f unsmoothed_velocity;
	};

	// position: the vehicle's (NED, m), which the trajectory waits for;
	// waypoints: previous, target, next; feedforward_velocity is added per
	// axis where finite; delta_time in s.
	void generateSetpoints(const matrix::Vector3f &position, const matrix::Vector3f(&waypoints)[3],
			       bool is_single_waypoint, const matrix::Vector3f &feedforward_velocity, float delta_time,
			       bool force_zero_velocity_setpoint, PositionSmoothingSetpoints &out_setpoints);

	void reset(const matrix::Vector3f &acceleration, const matrix::Vector3f &velocity, const matrix::Vector3f &position);

	// Per axis, only the finite components.
	void forceSetPosition(const matrix::Vector3f &position);
	void forceSetVelocity(const matrix::Vector3f &velocity);
	void forceSetAcceleration(const matrix::Vector3f &acceleration);

	void setMaxJerkXY(float jerk) { _trajectory[0].setMaxJerk(jerk); _trajectory[1].setMaxJerk(jerk); }
	void setMaxJerkZ(float jerk) { _trajectory[2].setMaxJerk(jerk); }
	void setMaxAccelerationXY(float accel) { _trajectory[0].setMaxAccel(accel); _trajectory[1].setMaxAccel(accel); }
	void setMaxAccelerationZ(float accel) { _trajectory[2].setMaxAccel(accel); }
	void setMaxVelocityXY(float vel) { _trajectory[0].setMaxVel(vel); _trajectory[1].setMaxVel(vel); }
	void setMaxVelocityZ(float vel) { _trajectory[2].setMaxVel(vel); }
	void setCruiseSpeed(float speed) { _cruise_speed = speed; }
	void setHorizontalTrajectoryGain(float gain) { _horizontal_trajectory_gain = gain; }
	void setTargetAcceptanceRadius(float radius) { _target_acceptance_radius = radius; }
	void setVerticalAcceptanceRadius(float radius) { _vertical_acceptance_radius = radius; }
	void setMaxAllowedHorizontalError(float error) { _max_allowed_horizontal_error = error; }

	matrix::Vector3f getCurrentPosition() const;
	matrix::Vector3f getCurrentVelocity() const;
	matrix::Vector3f getCurrentAcceleration() const;

private:
	matrix::Vector3f _generateVelocitySetpoint(const matrix::Vector3f(&waypoints)[3],
			bool is_single_waypoint, const matrix::Vector3f &feedforward_velocity_setpoint);
	void _generateTrajectory(const matrix::Vector3f &position, const matrix::Vector3f &velocity_setpoint,
				 float delta_time, PositionSmoothingSetpoints &out_setpoints);
	bool _isTurning(const matrix::Vector3f &target) const;
	matrix::Vector2f _getL1Point(const matrix::Vector3f(&waypoints)[3]) const;
	matrix::Vector3f _getCrossingPoint(const matrix::Vector3f(&waypoints)[3]) const;
	float _getMaxXYSpeed(const matrix::Vector3f(&waypoints)[3]) const;
	float _getMaxZSpeed(const matrix::Vector3f(&waypoints)[3]) const;

	float _max_allowed_horizontal_error{0.f};
	float _vertical_acceptance_radius{0.f};
	float _cruise_speed{0.f};
	float _horizontal_trajectory_gain{0.f};
	float _target_acceptance_radius{0.f};

	VelocitySmoothing _trajectory[3];
	float _max_speed_previous{0.f};
};

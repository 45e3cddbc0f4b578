#pragma once

// Speed limits along a path of waypoints: the highest speed from which the
// vehicle can still slow to a given speed within a distance, and the speed
// at which it may pass a corner.

#include <matrix/math.hpp>
#include <mathlib/math/Limits.hpp>

#include <float.h>
#include <math.h>

namespace math
{
namespace trajectory
{

struct VehicleDynamicLimits {
	float z_accept_rad;
	float xy_accept_rad;
	float max_acc_xy;
	float max_jerk;
	float max_speed_xy;
	float max_acc_xy_radius_scale; // how much of the acceleration a corner may use
};

// The highest speed from which a jerk- and acceleration-limited brake
// reaches final_speed within braking_distance (never below final_speed).
inline float computeMaxSpeedFromDistance(float jerk, float accel, float braking_distance, float final_speed)
{
	const float b = 4.f * accel * accel / jerk;
	const float c = -2.f * accel * braking_distance - final_speed * final_speed;
	const float max_speed = 0.5f * (-b + sqrtf(b * b - 4.f * c));
	return math::max(max_speed, final_speed);
}

// The speed at start from which the vehicle reaches target at the speed it
// may turn there towards next_target (at most exit_speed).
inline float computeStartXYSpeedFromWaypoints(const matrix::Vector3f &start_position,
		const matrix::Vector3f &target, const matrix::Vector3f &next_target, float exit_speed,
		const VehicleDynamicLimits &config)
{
	const float distance_target_next = (matrix::Vector2f(target) - matrix::Vector2f(next_target)).norm();
	const bool target_next_different = distance_target_next > 0.001f;
	const bool waypoint_overlap = distance_target_next < config.xy_accept_rad;
	const bool has_reached_altitude = fabsf(target(2) - start_position(2)) < config.z_accept_rad;
	const bool altitude_stays_same = fabsf(next_target(2) - target(2)) < config.z_accept_rad;
	float speed_at_target = 0.f;

	if (target_next_different && !waypoint_overlap && has_reached_altitude && altitude_stays_same) {
		const matrix::Vector2f start_to_target = (matrix::Vector2f(target) - matrix::Vector2f(start_position)).unit_or_zero();
		const matrix::Vector2f target_to_next = (matrix::Vector2f(target) - matrix::Vector2f(next_target)).unit_or_zero();
		const float alpha = acosf(math::constrain(start_to_target.dot(target_to_next), -1.f, 1.f));
		const float safe_alpha = math::constrain(alpha, 0.f, 3.1415925f);
		const float accel_tmp = config.max_acc_xy_radius_scale * config.max_acc_xy;
		const float max_speed_in_turn = sqrtf(accel_tmp * config.xy_accept_rad * tanf(safe_alpha / 2.f));
		speed_at_target = math::min(math::min(max_speed_in_turn, exit_speed), config.max_speed_xy);
	}

	const float start_to_target = (matrix::Vector2f(target) - matrix::Vector2f(start_position)).norm();
	return math::min(config.max_speed_xy,
			 computeMaxSpeedFromDistance(config.max_jerk, config.max_acc_xy, start_to_target, speed_at_target));
}

// Scales vector so that its horizontal part is at most max_xy_norm; a small
// vector (both below accuracy) has only its horizontal part scaled, so that
// its vertical speed is kept near the target.
template<typename T>
void clampToXYNorm(matrix::Vector3<T> &vector, T max_xy_norm, T accuracy)
{
	const T xy_norm = matrix::Vector2<T>(vector(0), vector(1)).norm();

	if ((xy_norm > T(FLT_EPSILON)) && (max_xy_norm / xy_norm < T(1))) {
		const T scale = max_xy_norm / xy_norm;

		if ((max_xy_norm < accuracy) && (xy_norm < accuracy)) {
			vector(0) *= scale;
			vector(1) *= scale;

		} else {
			vector *= scale;
		}
	}
}

} // namespace trajectory
} // namespace math

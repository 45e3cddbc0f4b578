/*
 * Each cycle turns the waypoints into a velocity target and feeds it to three per-axis profiles,
 * whose state becomes the setpoints. Direction and speed limits are worked out from the
 * trajectory's own position, not the vehicle's; the measured position only affects how fast
 * trajectory time runs. State carries over between calls in the axis profiles and in the
 * remembered horizontal speed, so the profiles should be given a start state and limits before
 * setpoints are generated, and calls then follow in time order.
 */
#include "PositionSmoothing.hpp"

#include <mathlib/math/Limits.hpp>

#include <float.h>
#include <math.h>

using matrix::Vector2f;
using matrix::Vector3f;

void PositionSmoothing::generateSetpoints(const Vector3f &position, const Vector3f(&waypoints)[3],
		bool is_single_waypoint, const Vector3f &feedforward_velocity, float delta_time,
		bool force_zero_velocity_setpoint, PositionSmoothingSetpoints &out_setpoints)
{
	Vector3f velocity_setpoint{0.f, 0.f, 0.f};

	// Forcing zero skips both waypoints and feed-forward, yet the profiles still advance below, so
	// the trajectory brakes within its limits instead of jumping to rest.
	if (!force_zero_velocity_setpoint) {
		velocity_setpoint = _generateVelocitySetpoint(waypoints, is_single_waypoint, feedforward_velocity);
	}

	out_setpoints.unsmoothed_velocity = velocity_setpoint;
	_generateTrajectory(position, velocity_setpoint, delta_time, out_setpoints);
}

// Writes every component as given, with no finite check, unlike the forceSet methods.
void PositionSmoothing::reset(const Vector3f &acceleration, const Vector3f &velocity, const Vector3f &position)
{
	for (int i = 0; i < 3; i++) {
		_trajectory[i].reset(acceleration(i), velocity(i), position(i));
	}
}

// NaN means "leave this axis alone": (NaN, NaN, -5) moves only the vertical profile.
void PositionSmoothing::forceSetPosition(const Vector3f &position)
{
	for (int i = 0; i < 3; i++) {
		if (isfinite(position(i))) {
			_trajectory[i].setCurrentPosition(position(i));
		}
	}
}

void PositionSmoothing::forceSetVelocity(const Vector3f &velocity)
{
	for (int i = 0; i < 3; i++) {
		if (isfinite(velocity(i))) {
			_trajectory[i].setCurrentVelocity(velocity(i));
		}
	}
}

void PositionSmoothing::forceSetAcceleration(const Vector3f &acceleration)
{
	for (int i = 0; i < 3; i++) {
		if (isfinite(acceleration(i))) {
			_trajectory[i].setCurrentAcceleration(acceleration(i));
		}
	}
}

// This is the profile's state, not a measurement, and the speed and direction calculations start
// from it.
Vector3f PositionSmoothing::getCurrentPosition() const
{
	return Vector3f(_trajectory[0].getCurrentPosition(), _trajectory[1].getCurrentPosition(),
			_trajectory[2].getCurrentPosition());
}

Vector3f PositionSmoothing::getCurrentVelocity() const
{
	return Vector3f(_trajectory[0].getCurrentVelocity(), _trajectory[1].getCurrentVelocity(),
			_trajectory[2].getCurrentVelocity());
}

Vector3f PositionSmoothing::getCurrentAcceleration() const
{
	return Vector3f(_trajectory[0].getCurrentAcceleration(), _trajectory[1].getCurrentAcceleration(),
			_trajectory[2].getCurrentAcceleration());
}

void PositionSmoothing::_generateTrajectory(const Vector3f &position, const Vector3f &velocity_setpoint,
		float delta_time, PositionSmoothingSetpoints &out_setpoints)
{
	// One non-finite axis stops all three: the profiles do not advance, and of the outputs only
	// unsmoothed_velocity, set by the caller, is fresh.
	if (!velocity_setpoint.isAllFinite()) {
		return;
	}

	// Slow the profile down while the vehicle lags behind it horizontally.
	const Vector2f position_trajectory_xy(_trajectory[0].getCurrentPosition(), _trajectory[1].getCurrentPosition());
	const Vector2f vel_traj_xy(_trajectory[0].getCurrentVelocity(), _trajectory[1].getCurrentVelocity());
	// Points from the vehicle to the trajectory, so a negative dot product with the trajectory
	// velocity means the vehicle is in front.
	const Vector2f drone_to_trajectory_xy = position_trajectory_xy - Vector2f(position);
	const float position_error = drone_to_trajectory_xy.norm();
	float time_stretch = 1.f;

	// A limit that is not positive is off (and would divide by zero).
	if (_max_allowed_horizontal_error > FLT_EPSILON) {
		// With an allowed error of 2 m, a lag of 0.5 m gives 1 - 0.25 = 0.75 of normal time; at 2
		// m or more the factor is 0 and the trajectory waits.
		time_stretch -= math::constrain(position_error / _max_allowed_horizontal_error, 0.f, 1.f);
	}

	// The vehicle is ahead of the trajectory: no need to wait for it.
	if (drone_to_trajectory_xy.dot(vel_traj_xy) < 0.f) {
		time_stretch = 1.f;
	}

	// Advance and read out first, replan afterwards: the new velocity target therefore shapes the
	// outputs from the next call on, not this one.
	for (int i = 0; i < 3; i++) {
		_trajectory[i].updateTraj(delta_time, time_stretch);
		out_setpoints.jerk(i) = _trajectory[i].getCurrentJerk();
		out_setpoints.acceleration(i) = _trajectory[i].getCurrentAcceleration();
		out_setpoints.velocity(i) = _trajectory[i].getCurrentVelocity();
		out_setpoints.position(i) = _trajectory[i].getCurrentPosition();
	}

	// A separate loop, because the synchronisation below works on all three axes and needs each
	// one's new durations.
	for (int i = 0; i < 3; i++) {
		_trajectory[i].updateDurations(velocity_setpoint(i));
	}

	VelocitySmoothing::timeSynchronization(_trajectory, 3);
}

// Turning means moving faster than 0.2 m/s, more than about 11 degrees off the direction to the
// target (cosine below 0.98), and still outside the acceptance radius. The length checks also
// matter because a zero vector yields a cosine of 0, which would otherwise count as misaligned.
bool PositionSmoothing::_isTurning(const Vector3f &target) const
{
	const Vector2f vel_traj(_trajectory[0].getCurrentVelocity(), _trajectory[1].getCurrentVelocity());
	const Vector2f pos_traj(_trajectory[0].getCurrentPosition(), _trajectory[1].getCurrentPosition());
	const Vector2f target_xy(target);
	const Vector2f u_vel_traj = vel_traj.unit_or_zero();
	const Vector2f pos_to_target = target_xy - pos_traj;
	const float cos_align = u_vel_traj.dot(pos_to_target.unit_or_zero());

	return (vel_traj.longerThan(0.2f) && (cos_align < 0.98f) && pos_to_target.longerThan(_target_acceptance_radius));
}

// Projects the trajectory position onto the line from previous to target, then moves ahead so that
// the result lies l1 away from the position. With l1 = 5 and 3 m off the line, that is 4 m ahead.
// Further off than l1, the square root would be of a negative number, so the closest point itself
// is used. If previous and target coincide, the direction is zero and the result is that waypoint.
Vector2f PositionSmoothing::_getL1Point(const Vector3f(&waypoints)[3]) const
{
	const Vector2f pos_traj(_trajectory[0].getCurrentPosition(), _trajectory[1].getCurrentPosition());
	const Vector2f previous(waypoints[0]);
	const Vector2f target(waypoints[1]);
	const Vector2f u_prev_to_target = (target - previous).unit_or_zero();
	const Vector2f prev_to_pos = pos_traj - previous;
	const Vector2f closest_pt = previous + u_prev_to_target * prev_to_pos.dot(u_prev_to_target);
	const float crosstrack_error = (closest_pt - pos_traj).norm();
	const float l1 = math::max(_target_acceptance_radius, 5.f);
	float along_track = 0.f;

	if (crosstrack_error < l1) {
		along_track = sqrtf(l1 * l1 - crosstrack_error * crosstrack_error);
	}

	return closest_pt + u_prev_to_target * along_track;
}

Vector3f PositionSmoothing::_getCrossingPoint(const Vector3f(&waypoints)[3]) const
{
	const Vector3f &target = waypoints[1];

	if (!_isTurning(target)) {
		return target;
	}

	// Head for a point on the line ahead, at the target's altitude.
	const Vector2f l1_point = _getL1Point(waypoints);
	return Vector3f(l1_point(0), l1_point(1), target(2));
}

// Works backwards: the speed allowed at the target comes from stopping at the next waypoint, and
// then bounds the speed allowed now.
float PositionSmoothing::_getMaxXYSpeed(const Vector3f(&waypoints)[3]) const
{
	const Vector3f pos_traj = getCurrentPosition();
	// Axis 0 stands for both horizontal axes, which the setters always give equal limits.
	const math::trajectory::VehicleDynamicLimits config{
		_vertical_acceptance_radius,
		_target_acceptance_radius,
		_trajectory[0].getMaxAccel(),
		_trajectory[0].getMaxJerk(),
		_cruise_speed,
		_horizontal_trajectory_gain,
	};

	// The speed at which the vehicle may leave the target towards the next.
	const float exit_speed = math::trajectory::computeStartXYSpeedFromWaypoints(waypoints[1], waypoints[2],
				 waypoints[2], 0.f, config);
	return math::trajectory::computeStartXYSpeedFromWaypoints(pos_traj, waypoints[1], waypoints[2], exit_speed,
			config);
}

// Assumes an end speed of zero, so the vertical motion slows to a stop at the target altitude even
// when the horizontal motion carries on.
float PositionSmoothing::_getMaxZSpeed(const Vector3f(&waypoints)[3]) const
{
	const float distance_to_target = fabsf(waypoints[1](2) - _trajectory[2].getCurrentPosition());
	const float max_speed = math::trajectory::computeMaxSpeedFromDistance(_trajectory[2].getMaxJerk(),
				_trajectory[2].getMaxAccel(), distance_to_target, 0.f);
	return math::min(_trajectory[2].getMaxVel(), max_speed);
}

// Axes without a finite target keep their feed-forward unchanged, so a NaN there reaches
// _generateTrajectory and holds back the update.
Vector3f PositionSmoothing::_generateVelocitySetpoint(const Vector3f(&waypoints)[3],
		bool is_single_waypoint, const Vector3f &feedforward_velocity_setpoint)
{
	const Vector3f &target = waypoints[1];
	const bool xy_target_valid = isfinite(target(0)) && isfinite(target(1));
	const bool z_target_valid = isfinite(target(2));
	Vector3f velocity_setpoint = feedforward_velocity_setpoint;
	const Vector3f pos_traj = getCurrentPosition();

	// Adds v where the feed-forward is finite, else replaces it.
	auto apply = [&velocity_setpoint](int axis, float v) {
		velocity_setpoint(axis) = isfinite(velocity_setpoint(axis)) ? velocity_setpoint(axis) + v : v;
	};

	if (xy_target_valid && z_target_valid) {
		const Vector3f crossing_point = is_single_waypoint ? target : _getCrossingPoint(waypoints);
		const Vector3f u_pos_traj_to_dest = (crossing_point - pos_traj).unit_or_zero();
		float xy_speed = _getMaxXYSpeed(waypoints);
		const float z_speed = _getMaxZSpeed(waypoints);

		if (!(is_single_waypoint && _isTurning(target))) {
			_max_speed_previous = xy_speed;

		} else {
			// Keep the speed of the turn so the vehicle does not speed up in it.
			xy_speed = math::min(_max_speed_previous, xy_speed);
		}

		// The combined length lets either limit be reached, whatever the slope; the horizontal and
		// then the vertical limit cut it back.
		Vector3f vel_sp_constrained = u_pos_traj_to_dest * sqrtf(xy_speed * xy_speed + z_speed * z_speed);
		math::trajectory::clampToXYNorm(vel_sp_constrained, xy_speed, 0.5f);

		// The same limit on the vertical part.
		const float vz = fabsf(vel_sp_constrained(2));

		// With xy_speed 4, z_speed 1 and direction (0.8, 0, 0.6), the vector is about (3.3, 0,
		// 2.5); scaling by 1 / 2.5 gives about (1.3, 0, 1), which keeps the slope.
		if ((vz > FLT_EPSILON) && (z_speed / vz < 1.f)) {
			const float scale = z_speed / vz;

			// Near the target altitude z_speed tends to zero, and scaling the whole vector would
			// stall the horizontal motion too. At these low speeds only the vertical part shrinks,
			// at the cost of a slightly changed direction.
			if ((z_speed < 0.5f) && (vz < 0.5f)) {
				vel_sp_constrained(2) *= scale;

			} else {
				vel_sp_constrained *= scale;
			}
		}

		for (int i = 0; i < 3; i++) {
			apply(i, vel_sp_constrained(i));
		}

	} else if (xy_target_valid) {
		const Vector3f crossing_point = is_single_waypoint ? target : _getCrossingPoint(waypoints);
		const Vector2f u_pos_traj_to_dest = (Vector2f(crossing_point) - Vector2f(pos_traj)).unit_or_zero();
		float xy_speed = _getMaxXYSpeed(waypoints);

		// The remembered speed is updated only outside a turn, so it stays a fixed cap until the
		// turn ends.
		if (_isTurning(target)) {
			xy_speed = math::min(_max_speed_previous, xy_speed);

		} else {
			_max_speed_previous = xy_speed;
		}

		const Vector2f vel_sp_constrained_xy = u_pos_traj_to_dest * xy_speed;
		apply(0, vel_sp_constrained_xy(0));
		apply(1, vel_sp_constrained_xy(1));

	} else if (z_target_valid) {
		// The direction is applied here because _getMaxZSpeed returns a magnitude; z points down,
		// so a lower target gives a positive velocity.
		const float z_dir = static_cast<float>(math::sign(target(2) - pos_traj(2)));
		apply(2, z_dir * _getMaxZSpeed(waypoints));
	}

	return velocity_setpoint;
}

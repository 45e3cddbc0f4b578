#pragma once

// Helpers of the multicopter control laws: thrust vector to attitude
// setpoint, tilt limiting, a speed limit that favours one part of a sum, and
// NaN-aware addition for setpoints whose missing entries are NaN.

#include <matrix/math.hpp>
#include <uORB/topics/vehicle_attitude_setpoint.h>

namespace ControlMath
{

// The attitude that points the body's thrust along -thr_sp with heading
// yaw_sp, and the collective thrust (its length) as thrust_body z; the x and
// y thrust entries are left as the caller set them.
void thrustToAttitude(const matrix::Vector3f &thr_sp, float yaw_sp, vehicle_attitude_setpoint_s &att_sp);

// The attitude whose body z axis is body_z (not necessarily of unit length;
// a zero vector counts as level) with heading yaw_sp; fills q_d and the
// Euler angles.
void bodyzToAttitude(matrix::Vector3f body_z, float yaw_sp, vehicle_attitude_setpoint_s &att_sp);

// Turns the unit vector body_unit towards world_unit until the angle between
// them is at most max_angle (rad).
void limitTilt(matrix::Vector3f &body_unit, const matrix::Vector3f &world_unit, float max_angle);

// a + b cut to a length of max, keeping as much of a as fits: a is the part
// with priority, b is what is added to it.
matrix::Vector2f constrainXY(const matrix::Vector2f &a, const matrix::Vector2f &b, float max);

// setpoint += addition where both are finite; a non-finite setpoint takes the
// addition; a non-finite addition leaves the setpoint.
void addIfNotNan(float &setpoint, float addition);

// addIfNotNan for each element.
void addIfNotNanVector3f(matrix::Vector3f &setpoint, const matrix::Vector3f &addition);

// Every non-finite element becomes 0.
void setZeroIfNanVector3f(matrix::Vector3f &vector);

} // namespace ControlMath

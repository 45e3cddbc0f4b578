/*
 * Turns the sticks into a vertical speed, a yaw rate and a tilt acceleration, and locks the height
 * once the vertical stick is centred. After updateInitialize() has accepted the inputs, update()
 * refreshes the distance limits, scales the sticks, and lets _updateSetpoints() settle the lock
 * before limiting speed near the ground. The lock is an altitude in _position_setpoint(2), a
 * terrain distance in _dist_to_ground_lock, or both; NaN means unlocked.
 */
#include "FlightTaskManualAltitude.hpp"

#include <mathlib/math/Functions.hpp>
#include <mathlib/math/Limits.hpp>

#include <float.h>

using matrix::Vector2f;

namespace
{
// The vertical stick above 65 % throttle asks for a take-off.
constexpr float TAKEOFF_STICK = -0.3f;
// Below this yaw rate (rad/s) the heading is held.
constexpr float YAWSPEED_HOLD = 0.001f;
// Shaped horizontal stick below which terrain hold may start.
constexpr float TERRAIN_HOLD_STICK = 0.001f;
// Highest descent speed while pushed back below the highest distance (m/s).
constexpr float MAX_ALTITUDE_RETURN_SPEED = 0.7f;
} // namespace

bool FlightTaskManualAltitude::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTask::activate(last_setpoint);
	_yaw_setpoint = NAN;
	_yawspeed_setpoint = 0.f;
	// Level flight horizontally; NaN leaves the vertical axis to the position and velocity
	// setpoints.
	_acceleration_setpoint = matrix::Vector3f(0.f, 0.f, NAN);
	_position_setpoint(2) = _position(2);
	_velocity_setpoint(2) = 0.f;
	_setDefaultConstraints();
	_updateDistanceLimits();
	return ret;
}

bool FlightTaskManualAltitude::updateInitialize()
{
	const bool ret = FlightTask::updateInitialize();
	const bool sticks_available = _sticks.checkAndUpdateStickInputs();

	if (_sticks_data_required && !sticks_available) {
		return false;
	}

	// Later steps use height, vertical velocity and yaw without checking them again, so the task
	// refuses to run without them.
	return ret && isfinite(_position(2)) && isfinite(_velocity(2)) && isfinite(_yaw);
}

bool FlightTaskManualAltitude::update()
{
	const bool ret = FlightTask::update();
	_updateDistanceLimits();
	_scaleSticks();
	_updateSetpoints();
	_constraints.want_takeoff = _checkTakeoff();
	return ret;
}

void FlightTaskManualAltitude::_updateDistanceLimits()
{
	const vehicle_local_position_s &lpos = _sub_vehicle_local_position.get();
	// Infinite defaults switch a limit off without special cases: no distance is below -INFINITY
	// or above INFINITY.
	_min_distance_to_ground = isfinite(lpos.hagl_min) ? lpos.hagl_min : -INFINITY;
	_max_distance_to_ground = isfinite(lpos.hagl_max) ? lpos.hagl_max : INFINITY;
}

void FlightTaskManualAltitude::_scaleSticks()
{
	_stick_yaw.generateYawSetpoint(_yawspeed_setpoint, _yaw_setpoint, _sticks.getYawExpo(), _yaw,
				       _is_yaw_good_for_control, _deltatime);

	// Positive stick is down, so its sign picks the speed limit. With 3 m/s up and a shaped stick
	// of -0.5, the demand is -1.5 m/s, a climb.
	const float vel_max_z = (_sticks.getPosition()(2) > 0.f) ? _param_mpc_z_vel_max_dn.get() : _param_mpc_z_vel_max_up.get();
	_velocity_setpoint(2) = vel_max_z * _sticks.getPositionExpo()(2);
}

bool FlightTaskManualAltitude::_checkTakeoff()
{
	// Replaces the base's setpoint test. On a stick from 1 (down) to -1 (up), -0.3 is (1 + 0.3) /
	// 2 = 65 % throttle.
	return _sticks.getPosition()(2) < TAKEOFF_STICK;
}

void FlightTaskManualAltitude::_updateSetpoints()
{
	// While turning, the yaw rate alone is in charge; once it falls to the threshold, the current
	// yaw is latched and held.
	if (fabsf(_yawspeed_setpoint) > YAWSPEED_HOLD || !_is_yaw_good_for_control) {
		_yaw_setpoint = NAN;

	} else if (!isfinite(_yaw_setpoint)) {
		_yaw_setpoint = _yaw;
	}

	const Vector2f acceleration_xy = _stick_tilt_xy.generateAccelerationSetpoints(_sticks.getPitchRoll(), _deltatime,
					 _yaw, _yaw_setpoint);
	_acceleration_setpoint(0) = acceleration_xy(0);
	_acceleration_setpoint(1) = acceleration_xy(1);

	// The altitude lock goes first because it may change the speed constraints that the ground
	// slowdown takes as its upper ends.
	_updateAltitudeLock();
	_respectGroundSlowdown();
}

void FlightTaskManualAltitude::_updateTerrainHold()
{
	const float speed_xy = Vector2f(_velocity(0), _velocity(1)).norm();
	const float stick_xy = _sticks.getPitchRollExpo().norm();
	// The two speed thresholds give hysteresis: with 0.8 m/s, hold starts below 0.4 and ends above
	// 0.8, so it does not flicker in between.
	const float hold_max_xy = _param_mpc_hold_max_xy.get();

	if (_terrain_hold) {
		if (stick_xy > TERRAIN_HOLD_STICK || speed_xy > hold_max_xy || !isfinite(_dist_to_bottom)) {
			// Back to holding the altitude that matches the held distance.
			_terrain_hold = false;
			_position_setpoint(2) = (isfinite(_dist_to_ground_lock) && isfinite(_dist_to_bottom))
						? _position(2) - (_dist_to_ground_lock - _dist_to_bottom) : _position(2);
		}

	} else if (stick_xy <= TERRAIN_HOLD_STICK && speed_xy < 0.5f * hold_max_xy && isfinite(_dist_to_bottom)) {
		_terrain_hold = true;

		if (isfinite(_position_setpoint(2))) {
			// Carries over the remaining height error: 5 m above ground at z = -10 with a setpoint
			// of -10.5 locks 5 - (-0.5) = 5.5 m.
			_dist_to_ground_lock = _dist_to_bottom - (_position_setpoint(2) - _position(2));
		}
	}
}

void FlightTaskManualAltitude::_updateAltitudeLock()
{
	const bool apply_brake = fabsf(_sticks.getPositionExpo()(2)) <= FLT_EPSILON;
	const float hold_max_z = _param_mpc_hold_max_z.get();
	// A limit of zero counts as stopped at once, so the height locks as soon as the stick is
	// centred.
	const bool stopped = (hold_max_z < FLT_EPSILON) || (fabsf(_velocity(2)) < hold_max_z);

	if (_param_mpc_alt_mode.get() == ALT_MODE_TERRAIN_HOLD) {
		_updateTerrainHold();

	} else {
		_terrain_hold = false;
	}

	_terrain_follow = (_param_mpc_alt_mode.get() == ALT_MODE_TERRAIN_FOLLOW) || _terrain_hold;

	// Without a valid bottom distance, even the terrain modes fall through to the altitude lock
	// below.
	if (_terrain_follow && isfinite(_dist_to_bottom)) {
		_terrainFollowing(apply_brake, stopped);
		_respectMaxAltitude();
		return;
	}

	if (apply_brake) {
		if (isfinite(_position_setpoint(2))) {
			// Holding: an estimator height reset moves the hold to where the vehicle is.
			const uint8_t z_reset_counter = _sub_vehicle_local_position.get().z_reset_counter;

			if (z_reset_counter != _reset_counter) {
				_position_setpoint(2) = _position(2);
				_reset_counter = z_reset_counter;
			}

			return;
		}

		if (stopped) {
			_position_setpoint(2) = _position(2);

			// Too close to the ground, the lock is handed to _terrainFollowing(), which can raise
			// the setpoint to the lowest distance.
			if (isfinite(_dist_to_bottom) && _dist_to_bottom < _min_distance_to_ground) {
				_terrainFollowing(true, true);

			} else {
				_dist_to_ground_lock = NAN;
			}

			return;
		}
	}

	// Reached with the stick deflected or while still coasting. Without a position, the velocity
	// setpoint rules, and it is zero for a centred stick, which brakes the vehicle.
	_position_setpoint(2) = NAN;
	_respectMaxAltitude();
}

void FlightTaskManualAltitude::_terrainFollowing(bool apply_brake, bool stopped)
{
	if (apply_brake && stopped && !isfinite(_dist_to_ground_lock)) {
		_position_setpoint(2) = _position(2);
		_respectMinAltitude();
		// Computed after the minimum was applied, so the lock includes it: 1.5 m up at z = -1.5
		// with a minimum of 2 m gives a setpoint of -2 and a lock of 2 m.
		_dist_to_ground_lock = _dist_to_bottom - (_position_setpoint(2) - _position(2));

	} else if (apply_brake && isfinite(_dist_to_ground_lock)) {
		// Recomputed each cycle to follow the terrain: locked at 5 m, ground rising to 4 m below
		// and z = -20 give -21, a 1 m climb.
		_position_setpoint(2) = _position(2) - (_dist_to_ground_lock - _dist_to_bottom);

	} else if (!apply_brake) {
		_position_setpoint(2) = NAN;
		_dist_to_ground_lock = NAN;
	}
}

void FlightTaskManualAltitude::_respectMinAltitude()
{
	if (isfinite(_dist_to_bottom) && _dist_to_bottom < _min_distance_to_ground) {
		_position_setpoint(2) = _position(2) - (_min_distance_to_ground - _dist_to_bottom);
	}
}

void FlightTaskManualAltitude::_respectMaxAltitude()
{
	if (!isfinite(_dist_to_bottom)) {
		return;
	}

	const float vel_max_up = _param_mpc_z_vel_max_up.get();
	const float vel_max_down = _param_mpc_z_vel_max_dn.get();

	// The climb limit shrinks towards the ceiling and turns negative above it. With a gain of 1
	// and a ceiling of 10 m, it is 2 m/s at 8 m and -0.5 m/s at 10.5 m, which calls for a descent.
	_constraints.speed_up = isfinite(_max_distance_to_ground)
				? math::constrain(_param_mpc_z_p.get() * (_max_distance_to_ground - _dist_to_bottom), -vel_max_down, vel_max_up)
				: vel_max_up;

	if (_dist_to_bottom > _max_distance_to_ground) {
		// Adding moves the setpoint down: 12 m up at z = -12 with a ceiling of 10 m gives -10.
		_position_setpoint(2) = _position(2) + (_dist_to_bottom - _max_distance_to_ground);
		_constraints.speed_down = math::min(vel_max_down, MAX_ALTITUDE_RETURN_SPEED);

	} else {
		_constraints.speed_down = vel_max_down;
	}
}

void FlightTaskManualAltitude::_respectGroundSlowdown()
{
	if (!isfinite(_dist_to_ground)) {
		return;
	}

	const float alt2 = _param_mpc_land_alt2.get();
	const float alt1 = _param_mpc_land_alt1.get();
	// Blends from landing speed at alt2 to the full limit at alt1, and stays constant outside.
	// With 5 m and 10 m, 0.7 and 1.5 m/s, a height of 7.5 m allows 1.1 m/s.
	const float limit_down = math::interpolate(_dist_to_ground, alt2, alt1, _param_mpc_land_speed.get(),
				 _constraints.speed_down);
	const float limit_up = math::interpolate(_dist_to_ground, alt2, alt1, _param_mpc_tko_speed.get(),
			       _constraints.speed_up);
	// Climbing is negative, hence the negated climb limit as the lower bound.
	_velocity_setpoint(2) = math::constrain(_velocity_setpoint(2), -limit_up, limit_down);
}

void FlightTaskManualAltitude::_ekfResetHandlerHeading(float delta_psi)
{
	// Shifting the held heading with the estimate keeps the yaw error unchanged, so the vehicle
	// does not turn because of the reset.
	if (isfinite(_yaw_setpoint)) {
		_yaw_setpoint += delta_psi;
	}
}

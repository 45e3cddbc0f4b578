/*
 * Decides on landing in three stages, ground contact, maybe landed and landed, each needing the
 * debounced state of the one before it in the usual case. The ground contact condition also works
 * out the movement, descent, throttle and height flags that the ground effect condition uses, so
 * it has to run first in a cycle. Once landed, the movement limits widen so that small
 * disturbances do not undo the decision. Disarming makes all three conditions true together.
 */
#include "MulticopterLandDetector.hpp"

#include <mathlib/math/Limits.hpp>
#include <tav_platform_common/log.h>

#include <math.h>

using matrix::Vector2f;

namespace land_detector
{

namespace
{
constexpr float FREEFALL_ACCEL_MAX = 2.0f;          // m/s^2
constexpr float LANDED_LIMIT_SCALE = 2.5f;           // the movement limits once landed
constexpr float LOW_THROTTLE_ESTIMATED = 0.6f;       // of the span from minimum to hover thrust
constexpr float LOW_THROTTLE_DEFAULT = 0.3f;
constexpr float MIN_THROTTLE_CLIMB_RATE = 0.1f;      // of the same span, with climb-rate control
constexpr float MIN_MAN_THROTTLE_MARGIN = 0.01f;
constexpr float DESCEND_SPEED_SCALE = 1.1f;          // of LNDMC_Z_VEL_MAX
constexpr float Z_VEL_MAX_OF_LAND_SPEED = 0.8333333f;
constexpr float DEG_TO_RAD = 0.017453292f;
constexpr hrt_abstime MINIMUM_THRUST_TIME_US = 8000000;
}

MulticopterLandDetector::MulticopterLandDetector()
{
	_paramHandle.minThrottle = param_find("MPC_THR_MIN");
	_paramHandle.hoverThrottle = param_find("MPC_THR_HOVER");
	_paramHandle.minManThrottle = param_find("MPC_MANTHR_MIN");
	_paramHandle.useHoverThrustEstimate = param_find("MPC_USE_HTE");
	_paramHandle.landSpeed = param_find("MPC_LAND_SPEED");
	_paramHandle.crawlSpeed = param_find("MPC_LAND_CRWL");

	// The condition has to hold for the full 8 s before it counts; it stands in for ground contact
	// when there is no usable vertical velocity.
	_minimum_thrust_8s_hysteresis.set_hysteresis_time_from(false, MINIMUM_THRUST_TIME_US);
}

void MulticopterLandDetector::_update_params()
{
	param_get(_paramHandle.minThrottle, &_params.minThrottle);
	param_get(_paramHandle.minManThrottle, &_params.minManThrottle);
	param_get(_paramHandle.landSpeed, &_params.landSpeed);
	param_get(_paramHandle.crawlSpeed, &_params.crawlSpeed);

	// A landing must descend faster than the limit of vertical movement.
	const float z_vel_max = Z_VEL_MAX_OF_LAND_SPEED * math::min(_params.crawlSpeed, _params.landSpeed);

	// With a crawl speed of 0.3 m/s and a land speed of 0.7 m/s the limit is capped at 0.25 m/s.
	// The descent threshold, 1.1 times that, is then 0.275 m/s, so even a descent at crawl speed
	// is recognised.
	if (_param_lndmc_z_vel_max.get() > z_vel_max) {
		TAV_ERR("LNDMC_Z_VEL_MAX > MPC_LAND_CRWL or MPC_LAND_SPEED, updating %.3f -> %.3f",
			static_cast<double>(_param_lndmc_z_vel_max.get()), static_cast<double>(z_vel_max));
		_param_lndmc_z_vel_max.set(z_vel_max);
		// A notification would set off another parameter update for a value already in use here.
		_param_lndmc_z_vel_max.commit_no_notification();
	}

	int32_t use_hover_thrust_estimate = 0;
	param_get(_paramHandle.useHoverThrustEstimate, &use_hover_thrust_estimate);
	_params.useHoverThrustEstimate = (use_hover_thrust_estimate == 1);

	// Once an estimate is in use it replaces the parameter.
	if (!_params.useHoverThrustEstimate || !_hover_thrust_initialized) {
		// Serves as the starting value until the first valid estimate. With estimates enabled,
		// later parameter updates leave hoverThrottle alone, so they cannot undo an estimate.
		param_get(_paramHandle.hoverThrottle, &_params.hoverThrottle);
		_hover_thrust_initialized = true;
	}
}

void MulticopterLandDetector::_update_topics()
{
	vehicle_thrust_setpoint_s vehicle_thrust_setpoint;

	if (_vehicle_thrust_setpoint_sub.update(&vehicle_thrust_setpoint)) {
		// The body z axis points down, so upward thrust is negative: a setpoint of -0.5 becomes a
		// throttle of 0.5.
		_vehicle_thrust_setpoint_throttle = -vehicle_thrust_setpoint.xyz[2];
	}

	vehicle_control_mode_s vehicle_control_mode;

	if (_vehicle_control_mode_sub.update(&vehicle_control_mode)) {
		_flag_control_climb_rate_enabled = vehicle_control_mode.flag_control_climb_rate_enabled;
	}

	if (_params.useHoverThrustEstimate) {
		hover_thrust_estimate_s hte;

		// An invalid estimate changes neither the value nor its time, so the last valid one simply
		// ages until it is no longer fresh.
		if (_hover_thrust_estimate_sub.update(&hte) && hte.valid) {
			_params.hoverThrottle = hte.hover_thrust;
			_hover_thrust_estimate_last_valid = hte.timestamp;
		}
	}

	takeoff_status_s takeoff_status;

	if (_takeoff_status_sub.update(&takeoff_status)) {
		_takeoff_state = takeoff_status.takeoff_state;
	}
}

void MulticopterLandDetector::_set_hysteresis_factor(const int factor)
{
	// Each stage gets a third of the trigger time: 1 s gives about 0.33 s per stage, or 1 s per
	// stage with factor 3. The freefall time is not scaled.
	const hrt_abstime stage_us = static_cast<hrt_abstime>(_param_lndmc_trig_time.get() * 1e6f / 3.f
				     * static_cast<float>(factor));
	_ground_contact_hysteresis.set_hysteresis_time_from(false, stage_us);
	_maybe_landed_hysteresis.set_hysteresis_time_from(false, stage_us);
	_landed_hysteresis.set_hysteresis_time_from(false, stage_us);
	_freefall_hysteresis.set_hysteresis_time_from(false, FREEFALL_TRIGGER_TIME_US);
}

bool MulticopterLandDetector::vertical_velocity_usable(hrt_abstime now) const
{
	return fresh(_vehicle_local_position.timestamp, now) && _vehicle_local_position.v_z_valid;
}

bool MulticopterLandDetector::_get_freefall_state()
{
	// An accelerometer at rest measures about 9.8 m/s^2 and in free fall close to zero.
	return _acceleration.norm() < FREEFALL_ACCEL_MAX;
}

bool MulticopterLandDetector::_get_ground_contact_state()
{
	const hrt_abstime now = hrt_absolute_time();
	const vehicle_local_position_s &lpos = _vehicle_local_position;

	if (fresh(lpos.timestamp, now)) {
		// A limit of 0.25 m/s becomes 0.625 m/s once landed.
		const float max_climb_rate = _param_lndmc_z_vel_max.get()
					     * (_landed_hysteresis.get_state() ? LANDED_LIMIT_SCALE : 1.f);
		// One valid measurement below the limit is enough to rule out vertical movement. If
		// neither is valid, the vehicle counts as moving.
		_vertical_movement = !((lpos.v_z_valid && fabsf(lpos.vz) < max_climb_rate)
				       || (lpos.z_valid && fabsf(lpos.z_deriv) < max_climb_rate));

		const float xy_vel_max = _param_lndmc_xy_vel_max.get();
		// An invalid horizontal velocity counts as no movement, the opposite of the vertical case,
		// so that landing stays possible without one.
		_horizontal_movement = lpos.v_xy_valid
				       && (lpos.vx * lpos.vx + lpos.vy * lpos.vy) > xy_vel_max * xy_vel_max;

		const float alt_gnd_effect = _param_lndmc_alt_gnd_effect.get();
		_below_gnd_effect_hgt = lpos.dist_bottom_valid && alt_gnd_effect > 0.f && lpos.dist_bottom < alt_gnd_effect;

	} else {
		// Without a position nothing shows that the vehicle stopped.
		_vertical_movement = true;
		// The vertical flag alone already withholds ground contact while armed.
		_horizontal_movement = false;
		_below_gnd_effect_hgt = false;
	}

	// A stale estimate does not count, except that a descent keeps the verdict it began with.
	const bool hover_thrust_estimate_fresh = fresh(_hover_thrust_estimate_last_valid, now);

	// _in_descend still holds the previous cycle's value here; it is renewed further down.
	if (!_in_descend || hover_thrust_estimate_fresh) {
		_hover_thrust_estimate_valid = hover_thrust_estimate_fresh;
	}

	const float low_fraction = _hover_thrust_estimate_valid ? LOW_THROTTLE_ESTIMATED : LOW_THROTTLE_DEFAULT;
	// With a minimum of 0.1 and a hover throttle of 0.5 the limit is 0.34 with a valid estimate
	// and 0.22 without, where the hover throttle is less certain.
	_has_low_throttle = _vehicle_thrust_setpoint_throttle
			    <= _params.minThrottle + (_params.hoverThrottle - _params.minThrottle) * low_fraction;

	bool thrust_condition = _has_low_throttle;

	if (_flag_control_climb_rate_enabled) {
		trajectory_setpoint_s trajectory_setpoint;

		// Between setpoints the last verdict stands.
		if (_trajectory_setpoint_sub.update(&trajectory_setpoint)) {
			// Down is positive.
			_in_descend = isfinite(trajectory_setpoint.velocity[2])
				      && trajectory_setpoint.velocity[2] >= DESCEND_SPEED_SCALE * _param_lndmc_z_vel_max.get();
		}

		// A vehicle holding its height has low thrust too: only a descent
		// or an earlier stage counts.
		thrust_condition = _has_low_throttle
				   && (_in_descend || _maybe_landed_hysteresis.get_state() || _landed_hysteresis.get_state());

	} else {
		// Cleared so that a descent from an earlier mode does not linger in the ground effect
		// condition.
		_in_descend = false;
	}

	// Height can veto ground contact only when a range sensor has been seen and the distance is
	// valid now.
	const bool skip_close_to_ground = !_dist_bottom_is_observable || !lpos.dist_bottom_valid;
	_close_to_ground_or_skipped_check = (lpos.dist_bottom_valid && lpos.dist_bottom < DIST_FROM_GROUND_THRESHOLD)
					    || skip_close_to_ground;

	// Returns only after the flags are worked out, since the publication and the ground effect
	// condition use them while disarmed too.
	if (!_armed) {
		return true;
	}

	if (!_close_to_ground_or_skipped_check) {
		return false;
	}

	if (!thrust_condition || _horizontal_movement) {
		return false;
	}

	return !_vertical_movement;
}

bool MulticopterLandDetector::_get_maybe_landed_state()
{
	const hrt_abstime now = hrt_absolute_time();

	// With a minimum of 0.1 and a hover throttle of 0.5 the limit under climb-rate control is
	// 0.14, far stricter than the low-throttle limit of the ground contact stage.
	const float min_throttle = _flag_control_climb_rate_enabled
				   ? _params.minThrottle + (_params.hoverThrottle - _params.minThrottle) * MIN_THROTTLE_CLIMB_RATE
				   : _params.minManThrottle + MIN_MAN_THROTTLE_MARGIN;
	const bool minimum_thrust = _vehicle_thrust_setpoint_throttle <= min_throttle;
	// Fed before the early returns, so the 8 s run on regardless of which condition decides.
	_minimum_thrust_8s_hysteresis.set_state_and_update(minimum_thrust, now);

	const float max_rotation = _param_lndmc_rot_max.get() * DEG_TO_RAD
				   * (_landed_hysteresis.get_state() ? LANDED_LIMIT_SCALE : 1.f);
	// Only roll and pitch rates count; turning about the vertical axis does not prevent a landing.
	_rotational_movement = Vector2f(_angular_velocity(0), _angular_velocity(1)).norm() > max_rotation;

	if (!_armed) {
		return true;
	}

	if (!minimum_thrust || _freefall_hysteresis.get_state() || _rotational_movement) {
		return false;
	}

	// Without a vertical velocity only a long stretch at minimum thrust tells.
	return vertical_velocity_usable(now) ? _ground_contact_hysteresis.get_state()
	       : _minimum_thrust_8s_hysteresis.get_state();
}

bool MulticopterLandDetector::_get_landed_state()
{
	// The base class debounces this once more as the third stage. After disarming the three stages
	// count down side by side, so landed follows after about one stage time instead of three.
	return !_armed || _maybe_landed_hysteresis.get_state();
}

bool MulticopterLandDetector::_get_ground_effect_state()
{
	// Covers a descent without sideways movement, low flight after take-off, and the thrust
	// ramp-up, which counts at any measured height.
	return (_in_descend && !_horizontal_movement)
	       || (_below_gnd_effect_hgt && _takeoff_state == takeoff_status_s::TAKEOFF_STATE_FLIGHT)
	       || _takeoff_state == takeoff_status_s::TAKEOFF_STATE_RAMPUP;
}

} // namespace land_detector

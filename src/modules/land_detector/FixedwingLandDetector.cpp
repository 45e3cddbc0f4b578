/*
 * Turns one cycle's inputs into the raw landed verdict, which the base class then debounces. The
 * disarmed, waiting-for-launch and no-position cases answer first and leave the filters untouched.
 * Otherwise each call moves the filters on by one step, so their smoothing depends on how often
 * the cycle runs.
 */
#include "FixedwingLandDetector.hpp"

#include <math.h>

namespace land_detector
{

namespace
{
constexpr hrt_abstime LAUNCH_STATUS_FRESH_US = 500000;
constexpr hrt_abstime AIRSPEED_FRESH_US = 1000000;    // at most this old
constexpr float VELOCITY_XY_NO_AIRSPEED_SCALE = 0.7f;
}

FixedwingLandDetector::FixedwingLandDetector()
{
	_landed_hysteresis.set_hysteresis_time_from(true, FLYING_TRIGGER_TIME_US);
	_landed_hysteresis.set_hysteresis_time_from(false,
			static_cast<hrt_abstime>(_param_lndfw_trig_time.get() * 1e6f));
}

bool FixedwingLandDetector::_get_landed_state()
{
	if (!_armed) {
		return true;
	}

	const hrt_abstime now = hrt_absolute_time();

	// A vehicle waiting for a catapult or hand launch stays landed.
	launch_detection_status_s launch_detection_status;

	// The state read here is the debounced one of the previous cycle, so a launch status can
	// prolong landed but cannot bring it about in flight.
	if (_landed_hysteresis.get_state() && _launch_detection_status_sub.copy(&launch_detection_status)
	    && now - launch_detection_status.timestamp < LAUNCH_STATUS_FRESH_US
	    && launch_detection_status.launch_detection_state < launch_detection_status_s::STATE_FLYING) {
		return true;
	}

	const vehicle_local_position_s &lpos = _vehicle_local_position;

	if (!fresh(lpos.timestamp, now)) {
		return true;
	}

	const float velocity_xy = 0.97f * _velocity_xy_filtered + 0.03f * sqrtf(lpos.vx * lpos.vx + lpos.vy * lpos.vy);

	// A single NaN taken into the filter would stay there for good, so the last finite value is
	// kept.
	if (isfinite(velocity_xy)) {
		_velocity_xy_filtered = velocity_xy;
	}

	const float velocity_z = 0.99f * _velocity_z_filtered + 0.01f * fabsf(lpos.vz);

	if (isfinite(velocity_z)) {
		_velocity_z_filtered = velocity_z;
	}

	airspeed_validated_s airspeed_validated;
	const bool airspeed_present = _airspeed_validated_sub.copy(&airspeed_validated)
				      && isfinite(airspeed_validated.true_airspeed_m_s)
				      && now - airspeed_validated.timestamp <= AIRSPEED_FRESH_US;

	if (airspeed_present) {
		_airspeed_filtered = 0.95f * _airspeed_filtered + 0.05f * airspeed_validated.true_airspeed_m_s;

	} else {
		// Zero passes a positive airspeed limit and leaves the decision to the other three. A
		// ground speed limit of 5 m/s then becomes 3.5 m/s.
		_airspeed_filtered = 0.f;
	}

	// These weights sum to 0.98: a constant acceleration settles at 0.9 of its value.
	_xy_accel_filtered = 0.8f * _xy_accel_filtered + 0.18f * matrix::Vector2f(_acceleration(0), _acceleration(1)).norm();

	// Without airspeed the ground speed is held to a tighter limit.
	const float vel_xy_max = _param_lndfw_vel_xy_max.get() * (airspeed_present ? 1.f : VELOCITY_XY_NO_AIRSPEED_SCALE);

	return _airspeed_filtered < _param_lndfw_airspd.get()
	       && _velocity_xy_filtered < vel_xy_max
	       && _velocity_z_filtered < _param_lndfw_vel_z_max.get()
	       && _xy_accel_filtered < _param_lndfw_xyaccel_max.get();
}

} // namespace land_detector

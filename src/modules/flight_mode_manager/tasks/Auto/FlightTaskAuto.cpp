/*
 * Converts a position setpoint triplet given in latitude, longitude and altitude into smoothed
 * local setpoints, in two stages. updateInitialize refreshes the map reference, projects the
 * triplet into local waypoints, picks the leg to fly and proposes a heading. update then turns the
 * waypoint type into raw setpoints, passes them through _position_smoothing and finally limits the
 * yaw rate, so it relies on _type, _target and _yaw_setpoint being evaluated first. The _triplet_
 * members hold the leg as requested, while _prev_wp, _target and _next_wp hold the leg really
 * flown, which differs while the vehicle is away from the track. The smoothing state, _yaw_sp_prev
 * and _type_previous carry over from one cycle to the next, and the estimator reset handlers shift
 * the first two when the estimate jumps.
 */
#include "FlightTaskAuto.hpp"

#include <float.h>

#include <mathlib/math/Functions.hpp>
#include <mathlib/math/Limits.hpp>

using matrix::Vector2f;
using matrix::Vector3f;
using matrix::wrap_pi;

namespace
{
constexpr float NaN = NAN;
constexpr float kTripletChange = 0.001f;            // m
constexpr float kNoThrustAcceleration = 100.f;      // m/s^2 down: idle on the ground
constexpr float kGearUpHeight = 2.f;                // m above the ground
constexpr float kBrakeLimitFactor = 1.3f;           // of the speed limits
constexpr float kBrakeEndSpeed = 0.01f;             // m/s
constexpr float kBrakeAccelerationJerk = 9.81f;     // m/s^2 and m/s^3 while braking
constexpr float kTakeoffVelocityThreshold = -0.3f;  // m/s (up)
constexpr float kReActivateClimbSpeed = 0.7f;       // m/s down: pushes the smoothing onto the ground
constexpr float kCourseMinSpeed = 0.1f;             // m/s
constexpr float kCourseMinDistance = 2.f;           // m
constexpr float kConstraintMargin = 1.2f;           // of the automatic climb and descent speeds
constexpr float kMinCruiseSpeed = 0.01f;            // m/s
constexpr float kMinNudgeSpeed = 0.5f;              // m/s
constexpr float kYawRateTimeConstant = 0.2f;        // s
constexpr float kMinHeadingVector = 0.001f;         // m

// The heading of a horizontal vector; a shorter one leaves `heading` unchanged.
float heading_of(const Vector2f &v, float heading)
{
	// The strict comparison also fails for a NaN vector, so the given heading survives that case
	// too.
	return v.norm() > kMinHeadingVector ? atan2f(v(1), v(0)) : heading;
}
} // namespace

FlightTaskAuto::FlightTaskAuto()
{
	updateParams();
}

void FlightTaskAuto::updateParams()
{
	FlightTask::updateParams();
	// Taking the larger altitude keeps the slow-down band of _getLandSpeed from turning negative:
	// with 4 m and 5 m configured, _land_alt1 becomes 5 m and the band is empty.
	_land_alt1 = math::max(_param_mpc_land_alt1.get(), _param_mpc_land_alt2.get());
}

// Starts the smoothing from the last setpoint rather than from the estimate, so that a task change
// causes no step. The result of the base class is returned, but the setup below runs either way.
bool FlightTaskAuto::activate(const trajectory_setpoint_s &last_setpoint)
{
	const bool ret = FlightTask::activate(last_setpoint);
	_position_setpoint = _position;
	_velocity_setpoint = _velocity;
	_yaw_setpoint = _yaw;
	_yawspeed_setpoint = 0.f;

	Vector3f position;
	Vector3f velocity;
	Vector3f acceleration;

	for (int i = 0; i < 3; i++) {
		// The fallback works per axis, because a setpoint may leave single axes NaN: a last
		// setpoint with only a vertical velocity keeps that value and takes the horizontal
		// velocity from the estimate.
		position(i) = isfinite(last_setpoint.position[i]) ? last_setpoint.position[i] : _position(i);
		velocity(i) = isfinite(last_setpoint.velocity[i]) ? last_setpoint.velocity[i] : _velocity(i);
		acceleration(i) = isfinite(last_setpoint.acceleration[i]) ? last_setpoint.acceleration[i] : 0.f;
	}

	_position_smoothing.reset(acceleration, velocity, position);
	_yaw_sp_prev = isfinite(last_setpoint.yaw) ? last_setpoint.yaw : _yaw;
	_updateTrajConstraints();
	_is_emergency_braking_active = false;
	// Zero lets the cruising speed of a triplet with a nonzero timestamp apply again after an
	// earlier override.
	_time_last_cruise_speed_override = 0;
	return ret;
}

// Drops the planned motion and restarts at the current position. The downward start velocity keeps
// the trajectory from beginning with a climb.
void FlightTaskAuto::reActivate()
{
	FlightTask::reActivate();
	_position_smoothing.reset(Vector3f(0.f, 0.f, 0.f), Vector3f(0.f, 0.f, kReActivateClimbSpeed), _position);
}

// The time stamp makes this speed win over triplets sent before it; a newer triplet with a finite
// cruising speed replaces it. _evaluateTriplets still applies the lower and upper bounds.
void FlightTaskAuto::overrideCruiseSpeed(float cruise_speed_m_s)
{
	_mc_cruise_speed = cruise_speed_m_s;
	_time_last_cruise_speed_override = hrt_absolute_time();
}

// On an estimator reset the trajectory must jump along, or the vehicle would fly off to correct a
// position error that does not exist. The estimate itself is taken as the new start, so the delta
// is not needed; NaN marks the axis that did not jump.
void FlightTaskAuto::_ekfResetHandlerPositionXY(const Vector2f &delta_xy)
{
	(void)delta_xy;
	_position_smoothing.forceSetPosition(Vector3f(_position(0), _position(1), NaN));
}

void FlightTaskAuto::_ekfResetHandlerVelocityXY(const Vector2f &delta_vxy)
{
	(void)delta_vxy;
	_position_smoothing.forceSetVelocity(Vector3f(_velocity(0), _velocity(1), NaN));
}

void FlightTaskAuto::_ekfResetHandlerPositionZ(float delta_z)
{
	(void)delta_z;
	_position_smoothing.forceSetPosition(Vector3f(NaN, NaN, _position(2)));
}

void FlightTaskAuto::_ekfResetHandlerVelocityZ(float delta_vz)
{
	(void)delta_vz;
	_position_smoothing.forceSetVelocity(Vector3f(NaN, NaN, _velocity(2)));
}

void FlightTaskAuto::_ekfResetHandlerHeading(float delta_psi)
{
	// Without this shift the rate limiter would see the heading jump as a turn still to be flown.
	// Wrapping keeps the sum within one turn: 3.1 rad plus 0.2 rad gives about -2.98 rad.
	_yaw_sp_prev = wrap_pi(_yaw_sp_prev + delta_psi);
}

bool FlightTaskAuto::updateInitialize()
{
	bool ret = FlightTask::updateInitialize();
	_sub_vehicle_status.update();
	_sub_triplet_setpoint.update();

	// The call stands left of && so that the reference is refreshed even when the base class
	// failed. The triplet comes last, since its projection needs the reference and its fallbacks
	// need a finite position.
	ret = _evaluateGlobalReference() && ret;
	ret = ret && _position.isAllFinite() && _velocity.isAllFinite();
	return ret && _evaluateTriplets();
}

// Sets up the projection again when the estimator reports a new reference time, or on the first
// call, when the altitude is still NaN. Without a global estimate the reference falls back to
// zero, so the check at the end still passes.
bool FlightTaskAuto::_evaluateGlobalReference()
{
	const vehicle_local_position_s &local = _sub_vehicle_local_position.get();

	if (local.ref_timestamp != _time_stamp_reference || !isfinite(_reference_altitude)) {
		_reference_altitude = local.z_global ? local.ref_alt : 0.f;
		const double lat = local.xy_global ? local.ref_lat : 0.;
		const double lon = local.xy_global ? local.ref_lon : 0.;
		_reference_position.initReference(lat, lon, local.ref_timestamp);
		_time_stamp_reference = local.ref_timestamp;
	}

	return isfinite(_reference_altitude) && isfinite(_reference_position.getProjectionReferenceLat())
	       && isfinite(_reference_position.getProjectionReferenceLon());
}

// Fills the requested leg, the leg to fly, the cruise speed and the heading proposal from the
// triplet. The order matters: the leg state needs the projected waypoints and the acceptance
// radius, and the heading modes need _target.
bool FlightTaskAuto::_evaluateTriplets()
{
	const position_setpoint_triplet_s &triplet = _sub_triplet_setpoint.get();
	const position_setpoint_s &current = triplet.current;

	// Nothing to fly: hold where the vehicle is, with its heading.
	if (!current.valid || !isfinite(current.alt)) {
		_triplet_target = _triplet_prev_wp = _triplet_next_wp = _position;
		_target = _prev_wp = _next_wp = _position;
		_type = WaypointType::loiter;
		_yaw_setpoint = _yaw;
		_yawspeed_setpoint = NaN;
		_target_acceptance_radius = current.acceptance_radius;
		return true;
	}

	_type = static_cast<WaypointType>(current.type);

	if (isfinite(current.cruising_speed) && current.timestamp > _time_last_cruise_speed_override) {
		_mc_cruise_speed = current.cruising_speed;
	}

	// A speed that is missing or nearly zero would leave the vehicle standing, so the parameter
	// takes over; the cap below then applies to whichever source supplied the speed.
	if (!isfinite(_mc_cruise_speed) || _mc_cruise_speed < kMinCruiseSpeed) {
		_mc_cruise_speed = _param_mpc_xy_cruise.get();
	}

	_mc_cruise_speed = math::min(_mc_cruise_speed, _param_mpc_xy_vel_max.get());

	Vector3f target;

	if (!isfinite(current.lat) || !isfinite(current.lon)) {
		// Without a horizontal target the position is latched once and kept until a triplet brings
		// coordinates again. Using the current position in each cycle would let the target drift
		// along with the vehicle.
		if (!_lock_position_xy.isAllFinite()) {
			_lock_position_xy = Vector2f(_position(0), _position(1));
		}

		target(0) = _lock_position_xy(0);
		target(1) = _lock_position_xy(1);

	} else {
		_lock_position_xy.setNaN();
		_reference_position.project(current.lat, current.lon, target(0), target(1));
	}

	// Local z points down from the reference altitude: a setpoint at 500 m over a reference of 480
	// m gives z = -20 m.
	target(2) = -(current.alt - _reference_altitude);

	// The waypoints are rebuilt only on a real change, because a missing previous waypoint is
	// replaced by the position at that moment; rebuilding in each cycle would drag the start of
	// the track along with the vehicle. The comparison uses the requested target, not _target,
	// which may be a substitute point.
	const bool validity_changed = _prev_was_valid != triplet.previous.valid || _next_was_valid != triplet.next.valid;
	const bool changed = !_triplet_target.isAllFinite() || validity_changed
			     || fabsf(_triplet_target(0) - target(0)) >= kTripletChange
			     || fabsf(_triplet_target(1) - target(1)) >= kTripletChange
			     || fabsf(_triplet_target(2) - target(2)) >= kTripletChange;

	if (changed) {
		_triplet_target = target;
		_target_acceptance_radius = current.acceptance_radius;

		if (!isfinite(_triplet_target(0)) || !isfinite(_triplet_target(1))) {
			_triplet_target(0) = _position(0);
			_triplet_target(1) = _position(1);
		}

		if (!isfinite(_triplet_target(2))) {
			_triplet_target(2) = _position(2);
		}

		_prev_prev_wp = _triplet_prev_wp;
		const position_setpoint_s &previous = triplet.previous;

		if (previous.valid && isfinite(previous.lat) && isfinite(previous.lon) && isfinite(previous.alt)) {
			_reference_position.project(previous.lat, previous.lon, _triplet_prev_wp(0), _triplet_prev_wp(1));
			_triplet_prev_wp(2) = -(previous.alt - _reference_altitude);

		} else {
			_triplet_prev_wp = _position;
		}

		const position_setpoint_s &next = triplet.next;

		if (_type == WaypointType::loiter) {
			// With the next waypoint equal to the target, there is no further leg to carry speed
			// into.
			_triplet_next_wp = _triplet_target;

		} else if (next.valid && isfinite(next.lat) && isfinite(next.lon) && isfinite(next.alt)) {
			_reference_position.project(next.lat, next.lon, _triplet_next_wp(0), _triplet_next_wp(1));
			_triplet_next_wp(2) = -(next.alt - _reference_altitude);

		} else {
			_triplet_next_wp = _triplet_target;
		}

		_prev_was_valid = previous.valid;
		_next_was_valid = next.valid;
	}

	_weathervane.setNavigatorForceDisabled(current.disable_weather_vane);

	const State previous_state = _current_state;
	_current_state = _getCurrentState();

	// An off-track target is the closest point on the track, which moves with the vehicle, so it
	// is refreshed in each cycle. In the other states the leg stays as it was set on entry,
	// including a start point taken from the position then.
	if (changed || _current_state != previous_state || _current_state == State::offtrack) {
		_updateInternalWaypoints();
	}

	if (_param_com_obs_avoid.get()
	    && _sub_vehicle_status.get().vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
		_obstacle_avoidance.call();
	}

	_weathervane.update();

	if (_weathervane.is_active()) {
		// A NaN yaw hands the heading to the yaw rate alone. The rate is zero above half the
		// cruise speed, judged by the velocity setpoint left from before: with a cruise speed of 5
		// m/s the vane turns the vehicle only up to 2.5 m/s.
		_yaw_setpoint = NaN;
		_yawspeed_setpoint = Vector2f(_velocity_setpoint(0), _velocity_setpoint(1)).norm() > _param_mpc_xy_cruise.get() / 2.f
				     ? 0.f : _weathervane.getWeathervaneYawrate();

	} else if (!_is_yaw_good_for_control) {
		_yaw_lock = false;
		_yaw_setpoint = NaN;
		_yawspeed_setpoint = 0.f;

	} else if (current.yaw_valid && !(_type == WaypointType::takeoff && !current.disable_weather_vane)) {
		_yaw_setpoint = current.yaw;
		_yawspeed_setpoint = NaN;

	} else {
		_set_heading_from_mode();
	}

	return true;
}

// Classifies the position against the line from the previous waypoint to the target, in the
// horizontal plane only. With the line from (0, 0) to (10, 0) and a radius of 2 m, (12, 1) is
// target_behind, (-4, 0) is previous_infront and (5, 3) is offtrack with (5, 0) as closest point.
// The order decides when several conditions hold. If both waypoints coincide, u is zero and only
// the distance to that point counts.
State FlightTaskAuto::_getCurrentState()
{
	const Vector2f previous(_triplet_prev_wp(0), _triplet_prev_wp(1));
	const Vector2f target(_triplet_target(0), _triplet_target(1));
	const Vector2f position(_position(0), _position(1));
	const Vector2f u = (target - previous).unit_or_zero();
	const Vector2f previous_to_position = position - previous;
	const Vector2f closest = previous + u * u.dot(previous_to_position);
	_closest_pt = Vector3f(closest(0), closest(1), _triplet_target(2));

	if (u.dot(target - position) < 0.f) {
		return State::target_behind;
	}

	if (u.dot(previous_to_position) < 0.f && previous_to_position.norm() > _target_acceptance_radius) {
		return State::previous_infront;
	}

	if ((position - closest).norm() > _target_acceptance_radius) {
		return State::offtrack;
	}

	return State::none;
}

// Inserts a detour where needed: before the start of the track the previous waypoint is flown
// first, and off the track the closest point, each with the real target as the next waypoint. A
// target already passed is approached directly from the current position.
void FlightTaskAuto::_updateInternalWaypoints()
{
	switch (_current_state) {
	case State::target_behind:
		_target = _triplet_target;
		_prev_wp = _position;
		_next_wp = _triplet_next_wp;
		break;

	case State::previous_infront:
		_next_wp = _triplet_target;
		_target = _triplet_prev_wp;
		_prev_wp = _position;
		break;

	case State::offtrack:
		_next_wp = _triplet_target;
		_target = _closest_pt;
		_prev_wp = _position;
		break;

	default:
		_target = _triplet_target;
		_prev_wp = _triplet_prev_wp;
		_next_wp = _triplet_next_wp;
		break;
	}
}

// Sets _yaw_setpoint by mode. A zero vector, as from an unknown home position or an unknown mode,
// ends in holding the heading; a NaN vector leaves the yaw open, so that update derives it from
// the course flown.
void FlightTaskAuto::_set_heading_from_mode()
{
	Vector2f v{};
	const home_position_s &home = _sub_home_position.get();
	const Vector2f position(_position(0), _position(1));

	switch (_param_mpc_yaw_mode.get()) {
	case 0:   // toward the waypoint
	case 4:   // toward the waypoint, holding position until the heading is reached
		v = Vector2f(_target(0), _target(1)) - position;
		break;

	case 1:   // toward home
		if (home.valid_lpos) {
			v = Vector2f(home.x, home.y) - position;
		}

		break;

	case 2:   // away from home
		if (home.valid_lpos) {
			v = position - Vector2f(home.x, home.y);
		}

		break;

	case 3:   // along the trajectory
		v.setNaN();
		break;

	default:
		break;
	}

	if (v.isAllFinite()) {
		// Within the acceptance radius the direction swings wildly with small movements, so the
		// last heading is kept. If none was locked yet, the current heading is locked once.
		if (v.norm() > _target_acceptance_radius) {
			_yaw_setpoint = heading_of(v, _yaw_setpoint);
			_yaw_lock = true;

		} else if (!_yaw_lock) {
			_yaw_setpoint = _yaw;
			_yaw_lock = true;
		}

	} else {
		_yaw_lock = false;
		_yaw_setpoint = NaN;
	}

	_yawspeed_setpoint = NaN;
}

// Builds the setpoints for the type, then smooths them, then settles the yaw. The braking state
// has to be known before the constraints are set, and the constraints before the smoothing runs.
bool FlightTaskAuto::update()
{
	const bool ret = FlightTask::update();
	_setDefaultConstraints();

	if (_type_previous == WaypointType::idle) {
		// Clears the large downward acceleration that idle left behind, which would otherwise stay
		// in the setpoint wherever the smoothing writes nothing.
		_acceleration_setpoint.setNaN();
	}

	if (_dist_to_ground > kGearUpHeight) {
		_gear.landing_gear = landing_gear_s::GEAR_UP;
	}

	switch (_type) {
	case WaypointType::idle:
		_position_setpoint.setNaN();
		_velocity_setpoint.setNaN();
		_acceleration_setpoint = Vector3f(0.f, 0.f, kNoThrustAcceleration);
		break;

	case WaypointType::land:
		_prepareLandSetpoints();
		break;

	case WaypointType::velocity: {
			// Flies on along the present course at cruise speed and at the present height. A
			// vehicle standing still has no direction, so its commanded speed is zero.
			_position_setpoint = Vector3f(NaN, NaN, _position(2));
			const Vector2f direction = Vector2f(_velocity(0), _velocity(1)).unit_or_zero();
			_velocity_setpoint = Vector3f(direction(0) * _mc_cruise_speed, direction(1) * _mc_cruise_speed, NaN);
			break;
		}

	case WaypointType::loiter:
		if (_param_mpc_land_rc_help.get() != 0 && _sticks.checkAndUpdateStickInputs()) {
			_rcHelpModifyYaw(_yaw_setpoint);
		}

		_position_setpoint = _target;
		_velocity_setpoint.setNaN();
		break;

	default:
		_position_setpoint = _target;
		_velocity_setpoint.setNaN();
		break;
	}

	_updateEmergencyBraking();

	Vector3f waypoints[3] = {_prev_wp, _position_setpoint, _next_wp};
	const bool moved_horizontally = Vector2f(_position_setpoint(0) - _target(0), _position_setpoint(1) - _target(1)).norm() > FLT_EPSILON;
	const bool moved_vertically = isfinite(_position_setpoint(2)) && fabsf(_position_setpoint(2) - _target(2)) > FLT_EPSILON;

	// When landing or another type has moved the setpoint away from _target, the planned next
	// waypoint no longer fits. Repeating the setpoint as the last waypoint leaves no leg beyond
	// it. NaN coordinates compare false and do not trigger this.
	if (moved_horizontally || moved_vertically) {
		waypoints[2] = _position_setpoint;
	}

	// In yaw mode 4 the vehicle waits until the heading is reached. The flag comes from the
	// previous cycle's _limitYawRate, or from _rcHelpModifyYaw in this one.
	const bool force_zero_velocity = (_param_mpc_yaw_mode.get() == 4 && !_yaw_sp_aligned) || _is_emergency_braking_active;
	_updateTrajConstraints();

	// What the smoothing does not write (it writes nothing without a target) stays as set above.
	PositionSmoothing::PositionSmoothingSetpoints smoothed{_jerk_setpoint, _acceleration_setpoint, _velocity_setpoint,
		_position_setpoint, _unsmoothed_velocity_setpoint};
	_position_smoothing.generateSetpoints(_position, waypoints, false, _velocity_setpoint, _deltatime,
					      force_zero_velocity, smoothed);
	_jerk_setpoint = smoothed.jerk;
	_acceleration_setpoint = smoothed.acceleration;
	_velocity_setpoint = smoothed.velocity;
	_position_setpoint = smoothed.position;
	_unsmoothed_velocity_setpoint = smoothed.unsmoothed_velocity;
	// The z axis points down, so a climb faster than 0.3 m/s asks for take-off. The unsmoothed
	// velocity shows that intent before the limited trajectory has built up speed.
	_want_takeoff = _unsmoothed_velocity_setpoint(2) < kTakeoffVelocityThreshold;

	// Both values are NaN when no source chose a heading. The course is followed only while moving
	// and more than 2 m from the target, as it is ill-defined otherwise; then the previous yaw
	// setpoint is held.
	if (!isfinite(_yaw_setpoint) && !isfinite(_yawspeed_setpoint)) {
		const Vector2f velocity_xy(_velocity_setpoint(0), _velocity_setpoint(1));
		const Vector2f to_target(_target(0) - _position(0), _target(1) - _position(1));

		if (velocity_xy.norm() > kCourseMinSpeed && to_target.norm() > kCourseMinDistance) {
			_yaw_setpoint = heading_of(velocity_xy, _yaw_setpoint);

		} else {
			_yaw_setpoint = isfinite(_yaw_sp_prev) ? _yaw_sp_prev : _yaw;
		}
	}

	// Stored only after the switch, so that the landing setup and the idle clean-up can detect a
	// change of type.
	_type_previous = _type;
	_limitYawRate();
	_constraints.want_takeoff = _want_takeoff;
	return ret;
}

// Enters and leaves at very different speeds to avoid toggling: with a horizontal limit of 12 m/s,
// braking starts above 15.6 m/s and lasts until the trajectory has almost stopped. It judges the
// smoothed trajectory, not the measured velocity.
void FlightTaskAuto::_updateEmergencyBraking()
{
	const Vector3f velocity = _position_smoothing.getCurrentVelocity();
	const float speed_xy = Vector2f(velocity(0), velocity(1)).norm();

	if (!_is_emergency_braking_active) {
		_is_emergency_braking_active = velocity(2) > kBrakeLimitFactor * _param_mpc_z_vel_max_dn.get()
					       || velocity(2) < -kBrakeLimitFactor * _param_mpc_z_vel_max_up.get()
					       || speed_xy > kBrakeLimitFactor * _param_mpc_xy_vel_max.get();

	} else if (fabsf(velocity(2)) < kBrakeEndSpeed && speed_xy <= kBrakeEndSpeed) {
		_is_emergency_braking_active = false;
	}
}

// Runs before each trajectory step and raises the speed constraints with max, so a wider limit set
// earlier is kept. Climb or descent is told by the unsmoothed velocity of the previous step.
void FlightTaskAuto::_updateTrajConstraints()
{
	_position_smoothing.setMaxAllowedHorizontalError(_param_mpc_xy_err_max.get());
	_position_smoothing.setVerticalAcceptanceRadius(_param_nav_mc_alt_rad.get());
	_position_smoothing.setCruiseSpeed(_mc_cruise_speed);
	_position_smoothing.setHorizontalTrajectoryGain(_param_mpc_xy_traj_p.get());
	_position_smoothing.setTargetAcceptanceRadius(_target_acceptance_radius);
	_position_smoothing.setMaxAccelerationXY(_param_mpc_acc_hor.get());
	_position_smoothing.setMaxVelocityXY(_param_mpc_xy_vel_max.get());
	_position_smoothing.setMaxJerkXY(_param_mpc_jerk_auto.get());
	_position_smoothing.setMaxJerkZ(_param_mpc_jerk_auto.get());

	if (_is_emergency_braking_active) {
		_position_smoothing.setMaxAccelerationXY(kBrakeAccelerationJerk);
		_position_smoothing.setMaxAccelerationZ(kBrakeAccelerationJerk);
		_position_smoothing.setMaxJerkXY(kBrakeAccelerationJerk);
		_position_smoothing.setMaxJerkZ(kBrakeAccelerationJerk);
		const float vz = fabsf(_position_smoothing.getCurrentVelocity()(2));
		// Widens the constraints to the present vertical speed, so that they do not cut off the
		// braking trajectory.
		_constraints.speed_down = math::max(_constraints.speed_down, vz);
		_constraints.speed_up = math::max(_constraints.speed_up, vz);

	} else if (_unsmoothed_velocity_setpoint(2) < 0.f) {
		_position_smoothing.setMaxAccelerationZ(_param_mpc_acc_up_max.get());
		_position_smoothing.setMaxVelocityZ(_param_mpc_z_v_auto_up.get());

		// Near the ground a take-off climbs gently, from where the vehicle is.
		if (_type == WaypointType::takeoff && _dist_to_ground < _land_alt1) {
			_position_smoothing.setMaxVelocityZ(_param_mpc_tko_speed.get());
			// The ramp time turns the take-off speed into an acceleration: 1.5 m/s over 3 s gives
			// 0.5 m/s^2, unless the general climb limit is lower.
			_position_smoothing.setMaxAccelerationZ(math::min(_param_mpc_acc_up_max.get(),
								_param_mpc_tko_speed.get() / _param_mpc_tko_ramp_t.get()));
			_position_smoothing.forceSetPosition(Vector3f(NaN, NaN, _position(2)));
		}

	} else {
		_position_smoothing.setMaxAccelerationZ(_param_mpc_acc_down_max.get());
		_position_smoothing.setMaxVelocityZ(_param_mpc_z_v_auto_dn.get());
	}

	_constraints.speed_down = math::max(_constraints.speed_down, kConstraintMargin * _param_mpc_z_v_auto_dn.get());
	_constraints.speed_up = math::max(_constraints.speed_up, kConstraintMargin * _param_mpc_z_v_auto_up.get());
}

float FlightTaskAuto::_getLandSpeed() const
{
	const float alt2 = _param_mpc_land_alt2.get();
	const float land_speed = _param_mpc_land_speed.get();
	const float max_down = _param_mpc_z_vel_max_dn.get();
	float speed = max_down;

	if (_dist_to_ground <= alt2) {
		speed = land_speed;

	} else if (_dist_to_ground < _land_alt1 && _land_alt1 > alt2) {
		speed = land_speed + (max_down - land_speed) * (_dist_to_ground - alt2) / (_land_alt1 - alt2);
	}

	// Checked last, so that the crawl speed overrides the bands above; it needs a finite
	// _dist_to_bottom.
	if (isfinite(_dist_to_bottom) && _dist_to_bottom <= _param_mpc_land_alt3.get()) {
		speed = _param_mpc_land_crawl_speed.get();
	}

	return speed;
}

float FlightTaskAuto::_nudgeSpeedLimit(const Vector2f &stick_xy) const
{
	const Vector2f from_initial(_position(0) - _initial_land_position(0), _position(1) - _initial_land_position(1));
	const Vector2f direction = stick_xy.unit_or_zero();
	const float radius = _param_mpc_land_radius.get();
	// Solves for the distance along the stick direction to the landing circle. At 3 m from the
	// centre with a radius of 5 m, pushing outward gives b = 6, a discriminant of 100 and 2 m
	// left; pushing inward gives 8 m.
	const float b = 2.f * from_initial.dot(direction);
	const float discriminant = b * b - 4.f * (from_initial.norm_squared() - radius * radius);

	// The negated comparison also catches NaN. A negative discriminant means that the vehicle is
	// outside the circle and the stick direction misses it.
	if (direction.norm_squared() < FLT_EPSILON || !(discriminant >= 0.f)) {
		return 0.f;
	}

	const float distance_to_edge = math::max((sqrtf(discriminant) - b) / 2.f, 0.f);

	if (!isfinite(distance_to_edge)) {
		return 0.f;
	}

	// The speed from which the vehicle still stops at the edge.
	const float a = _param_mpc_acc_hor.get();
	// Includes the distance covered while the deceleration builds up under the jerk limit. With 5
	// m/s^2, 20 m/s^3 and 15 m left, c is 5 and the result (25 - 5) / 2 = 10 m/s.
	const float c = 4.f * a * a / _param_mpc_jerk_max.get();
	return math::max((sqrtf(c * c + 8.f * a * distance_to_edge) - c) / 2.f, 0.f);
}

void FlightTaskAuto::_prepareLandSetpoints()
{
	_velocity_setpoint.setNaN();
	float land_speed = _getLandSpeed();

	// On the first landing cycle the heading, the nudge start and the circle centre are latched.
	// The centre then stays fixed, so that repeated nudges cannot carry the landing further and
	// further away.
	if (_type_previous != WaypointType::land) {
		_land_heading = _yaw_setpoint;
		_stick_acceleration_xy.resetPosition(Vector2f(_target(0), _target(1)));
		_initial_land_position = Vector3f(_target(0), _target(1), NaN);
	}

	_land_position = Vector3f(_target(0), _target(1), NaN);

	if (_param_mpc_land_rc_help.get() != 0 && _sticks.checkAndUpdateStickInputs()) {
		// The stick scales the descent: a deflection of -1 stops it and +1 doubles the speed.
		land_speed *= 1.f + _sticks.getPositionExpo()(2);
		_rcHelpModifyYaw(_land_heading);

		Vector2f stick = _sticks.getPitchRollExpo();
		// Only this copy is rotated, for the limit in local axes; the unrotated stick goes to
		// generateSetpoints together with the headings.
		Vector2f stick_local = stick;
		Sticks::rotateIntoHeadingFrameXY(stick_local, _yaw, _land_heading);
		const float limit = _nudgeSpeedLimit(stick_local);

		if (limit < kMinNudgeSpeed) {
			stick.setZero();
		}

		_stick_acceleration_xy.setVelocityConstraint(math::max(limit, FLT_EPSILON));
		_stick_acceleration_xy.generateSetpoints(stick, _yaw, _land_heading, _position,
				Vector2f(_velocity_setpoint_feedback(0), _velocity_setpoint_feedback(1)), _deltatime);
		_stick_acceleration_xy.getSetpoints(_land_position, _velocity_setpoint, _acceleration_setpoint);

	} else if (!isfinite(_land_position(0))) {
		_land_position(0) = _position(0);
		_land_position(1) = _position(1);
	}

	_position_setpoint = _land_position;
	_yaw_setpoint = _land_heading;
	// Written after the stick setpoints are fetched, so that the landing speed determines the
	// vertical velocity.
	_velocity_setpoint(2) = land_speed;
	_gear.landing_gear = landing_gear_s::GEAR_DOWN;
}

// Lets the yaw stick change yaw_sp and the yaw rate. While the weather vane is active a centred
// stick changes nothing and the result is false, so the vane keeps control until the pilot moves
// the stick.
bool FlightTaskAuto::_rcHelpModifyYaw(float &yaw_sp)
{
	if (_weathervane.is_active() && fabsf(_sticks.getYawExpo()) <= FLT_EPSILON) {
		return false;
	}

	_stick_yaw.generateYawSetpoint(_yawspeed_setpoint, yaw_sp, _sticks.getYawExpo(), _yaw, _is_yaw_good_for_control,
				       _deltatime);
	// Keeps yaw mode 4 from stopping the vehicle in this cycle while the pilot turns it.
	_yaw_sp_aligned = true;
	return true;
}

void FlightTaskAuto::_limitYawRate()
{
	const float yawrate_max = math::radians(_param_mpc_yawrauto_max.get());
	_yaw_sp_aligned = true;

	if (isfinite(_yaw_setpoint) && isfinite(_yaw_sp_prev)) {
		const float max_step = yawrate_max * _deltatime;
		const float step = math::constrain(wrap_pi(_yaw_setpoint - _yaw_sp_prev), -max_step, max_step);
		const float limited = wrap_pi(_yaw_sp_prev + step);
		_yaw_sp_aligned = fabsf(wrap_pi(_yaw_setpoint - limited)) < math::radians(_param_mis_yaw_err.get());
		_yaw_setpoint = limited;

		// A rate chosen by the stick or the weather vane is kept. Otherwise the filtered yaw step
		// serves as the rate, and a zero time step is skipped to avoid dividing by it.
		if (!isfinite(_yawspeed_setpoint) && _deltatime > FLT_EPSILON) {
			_yawspeed_filter.setParameters(_deltatime, kYawRateTimeConstant);
			_yawspeed_filter.update(step / _deltatime);
			_yawspeed_setpoint = _yawspeed_filter.getState();
		}
	}

	// While only a rate is commanded, this follows the actual heading, so that a later yaw
	// setpoint starts from where the vehicle points.
	_yaw_sp_prev = isfinite(_yaw_setpoint) ? _yaw_setpoint : _yaw;

	if (isfinite(_yawspeed_setpoint)) {
		// A rate at its limit means that the vehicle is still turning, so it does not count as
		// aligned.
		_yaw_sp_aligned = _yaw_sp_aligned && fabsf(_yawspeed_setpoint) < yawrate_max;
		_yawspeed_setpoint = math::constrain(_yawspeed_setpoint, -yawrate_max, yawrate_max);
	}
}

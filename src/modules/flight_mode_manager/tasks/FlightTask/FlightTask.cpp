/*
 * Prepares the inputs and holds the outputs that concrete tasks share. In a cycle,
 * updateInitialize() takes the time, polls the topics and refreshes the state, update() passes
 * estimator resets to the virtual handlers, and getTrajectorySetpoint() packs the setpoint members
 * into a message. NaN means unknown in the state and no demand in the setpoints, so code tests
 * with isfinite() before relying on a value. The z axis points down, so climbing makes z smaller.
 */
#include "FlightTask.hpp"

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{
constexpr float NaN = NAN;

trajectory_setpoint_s make_empty_setpoint()
{
	// Zero would be a real demand, such as flying to the origin, so the fields are overwritten
	// with NaN.
	trajectory_setpoint_s s{};
	for (int i = 0; i < 3; i++) {
		s.position[i] = s.velocity[i] = s.acceleration[i] = s.jerk[i] = NaN;
	}

	s.yaw = NaN;
	s.yawspeed = NaN;
	return s;
}

vehicle_constraints_s make_empty_constraints()
{
	vehicle_constraints_s c{};
	c.speed_up = NaN;
	c.speed_down = NaN;
	c.want_takeoff = false;
	return c;
}

landing_gear_s make_gear_keep()
{
	landing_gear_s g{};
	g.landing_gear = landing_gear_s::GEAR_KEEP;
	return g;
}

// Lowest height above the current position a position setpoint must have
// to count as a take-off demand (m).
constexpr float TAKEOFF_MIN_ALTITUDE = 0.2f;
constexpr float TAKEOFF_MIN_ALTITUDE_MARGIN = 0.05f;
constexpr float TAKEOFF_MIN_CLIMB_SPEED = 0.3f;
} // namespace

const trajectory_setpoint_s FlightTask::empty_trajectory_setpoint = make_empty_setpoint();
const vehicle_constraints_s FlightTask::empty_constraints = make_empty_constraints();
const landing_gear_s FlightTask::empty_landing_gear_default_keep = make_gear_keep();

FlightTask::FlightTask() :
	ModuleParams(nullptr)
{
	_resetSetpoints();
	_position.setNaN();
	_velocity.setNaN();
	_velocity_setpoint_feedback.setNaN();
	_acceleration_setpoint_feedback.setNaN();
	_time_stamp_activate = hrt_absolute_time();
}

bool FlightTask::activate(const trajectory_setpoint_s &last_setpoint)
{
	(void)last_setpoint;
	// Derived tasks call this first and fill in their own setpoints afterwards; the reverse order
	// would wipe them.
	_resetSetpoints();
	_setDefaultConstraints();
	_time_stamp_activate = hrt_absolute_time();
	_gear = empty_landing_gear_default_keep;
	return true;
}

void FlightTask::reActivate()
{
	// The vertical velocity is copied out before activate(), because the reset there clears
	// _velocity_setpoint. The call is virtual, so a derived task restarts through its own
	// activation.
	trajectory_setpoint_s setpoint = empty_trajectory_setpoint;
	setpoint.velocity[2] = _velocity_setpoint(2);
	activate(setpoint);
}

bool FlightTask::applyCommandParameters(const vehicle_command_s &command, bool &success)
{
	(void)command;
	(void)success;
	// The base handles no command and leaves success untouched, so it has meaning only when true
	// is returned.
	return false;
}

void FlightTask::overrideCruiseSpeed(float cruise_speed_m_s)
{
	(void)cruise_speed_m_s;
}

bool FlightTask::updateInitialize()
{
	_time_stamp_current = hrt_absolute_time();
	const hrt_abstime elapsed = _time_stamp_current - _time_stamp_last;
	// The step is capped at 0.5 s, so a first cycle or a long pause cannot make integrators jump:
	// 20000 us gives 0.02 s, while a 3 s gap gives 0.5 s.
	_deltatime = static_cast<float>(elapsed < POSITION_TIMEOUT_US ? elapsed : POSITION_TIMEOUT_US) * 1e-6f;
	_time_stamp_last = _time_stamp_current;

	_sub_vehicle_local_position.update();
	_sub_home_position.update();

	// The ground distance comes last because it uses the position and bottom distance set by the
	// first call.
	_evaluateVehicleLocalPosition();
	_evaluateVehicleLocalPositionSetpoint();
	_evaluateDistanceToGround();
	return true;
}

bool FlightTask::update()
{
	// Derived tasks call this before computing setpoints, so the reset handlers correct the held
	// values first and the new setpoints build on them.
	_checkEkfResetCounters();
	return true;
}

trajectory_setpoint_s FlightTask::getTrajectorySetpoint()
{
	trajectory_setpoint_s s{};
	s.timestamp = hrt_absolute_time();
	_position_setpoint.copyTo(s.position);
	_velocity_setpoint.copyTo(s.velocity);
	_acceleration_setpoint.copyTo(s.acceleration);
	_jerk_setpoint.copyTo(s.jerk);
	s.yaw = _yaw_setpoint;
	s.yawspeed = _yawspeed_setpoint;
	return s;
}

void FlightTask::_resetSetpoints()
{
	_position_setpoint.setNaN();
	_velocity_setpoint.setNaN();
	_acceleration_setpoint.setNaN();
	_jerk_setpoint.setNaN();
	_yaw_setpoint = NaN;
	_yawspeed_setpoint = NaN;
}

void FlightTask::_setDefaultConstraints()
{
	_constraints.speed_up = _param_mpc_z_vel_max_up.get();
	_constraints.speed_down = _param_mpc_z_vel_max_dn.get();
	_constraints.want_takeoff = false;
}

bool FlightTask::_checkTakeoff()
{
	const vehicle_local_position_s &lpos = _sub_vehicle_local_position.get();
	float min_altitude = TAKEOFF_MIN_ALTITUDE;

	if (isfinite(lpos.hagl_min)) {
		min_altitude = lpos.hagl_min + TAKEOFF_MIN_ALTITUDE_MARGIN;
	}

	// Up is negative: at z = -1.0 with the default 0.2 m, the setpoint must be below -1.2. A
	// hagl_min of 0.5 raises the threshold to 0.55 m. An unknown height makes the comparison
	// false.
	const bool position_triggered = isfinite(_position_setpoint(2))
					&& (_position_setpoint(2) < _position(2) - min_altitude);
	const bool velocity_triggered = isfinite(_velocity_setpoint(2))
					&& (_velocity_setpoint(2) < -TAKEOFF_MIN_CLIMB_SPEED);
	return position_triggered || velocity_triggered;
}

void FlightTask::_evaluateVehicleLocalPosition()
{
	// Cleared first, so that a stale message or an invalid axis leaves NaN rather than last
	// cycle's value.
	_position.setNaN();
	_velocity.setNaN();
	_yaw = NaN;
	_dist_to_bottom = NaN;

	const vehicle_local_position_s &lpos = _sub_vehicle_local_position.get();

	if (_time_stamp_current - lpos.timestamp >= POSITION_TIMEOUT_US || lpos.timestamp == 0) {
		return;
	}

	_yaw = lpos.heading;
	_is_yaw_good_for_control = lpos.heading_good_for_control;

	// Horizontal and vertical parts have their own validity flags, so one can stay usable while
	// the other is NaN.
	if (lpos.xy_valid) {
		_position(0) = lpos.x;
		_position(1) = lpos.y;
	}

	if (lpos.z_valid) {
		_position(2) = lpos.z;
	}

	if (lpos.v_xy_valid) {
		_velocity(0) = lpos.vx;
		_velocity(1) = lpos.vy;
	}

	if (lpos.v_z_valid) {
		_velocity(2) = lpos.vz;
	}

	if (lpos.dist_bottom_valid && isfinite(lpos.dist_bottom)) {
		_dist_to_bottom = lpos.dist_bottom;
	}

	if (lpos.xy_global && lpos.z_global) {
		// The projection is rebuilt only when the estimator's reference changes, which its
		// timestamp reveals.
		if (!_geo_projection.isInitialized()
		    || _geo_projection.getProjectionReferenceTimestamp() != lpos.ref_timestamp) {
			_geo_projection.initReference(lpos.ref_lat, lpos.ref_lon, lpos.ref_timestamp);
		}

		_global_local_alt0 = lpos.ref_alt;
	}
}

void FlightTask::_evaluateVehicleLocalPositionSetpoint()
{
	// Zeroed so that, with nothing published yet, the timestamp stays 0 and the feedback stays
	// NaN.
	vehicle_local_position_setpoint_s sp{};
	_vehicle_local_position_setpoint_sub.copy(&sp);
	_velocity_setpoint_feedback.setNaN();
	_acceleration_setpoint_feedback.setNaN();

	if (sp.timestamp != 0 && _time_stamp_current - sp.timestamp < POSITION_TIMEOUT_US) {
		_velocity_setpoint_feedback = Vector3f(sp.vx, sp.vy, sp.vz);
		_acceleration_setpoint_feedback = Vector3f(sp.acceleration);
	}
}

void FlightTask::_evaluateDistanceToGround()
{
	const home_position_s &home = _sub_home_position.get();

	// Prefers the measured distance, then the height above home, then the height above the local
	// origin. With home.z = -2 and z = -12 the second gives 10 m. The last two are NaN when the
	// height is unknown.
	if (isfinite(_dist_to_bottom)) {
		_dist_to_ground = _dist_to_bottom;

	} else if (home.valid_alt) {
		_dist_to_ground = home.z - _position(2);

	} else {
		_dist_to_ground = -_position(2);
	}
}

void FlightTask::_checkEkfResetCounters()
{
	const vehicle_local_position_s &lpos = _sub_vehicle_local_position.get();

	// Testing for inequality still works when an 8-bit counter wraps from 255 to 0. A new task
	// starts with zeros, so unless setResetCounters() hands over the earlier counts, a nonzero
	// counter is handled as a reset in its first cycle.
	if (lpos.xy_reset_counter != _reset_counters.xy) {
		_ekfResetHandlerPositionXY(Vector2f(lpos.delta_xy));
		_reset_counters.xy = lpos.xy_reset_counter;
	}

	if (lpos.vxy_reset_counter != _reset_counters.vxy) {
		_ekfResetHandlerVelocityXY(Vector2f(lpos.delta_vxy));
		_reset_counters.vxy = lpos.vxy_reset_counter;
	}

	if (lpos.z_reset_counter != _reset_counters.z) {
		_ekfResetHandlerPositionZ(lpos.delta_z);
		_reset_counters.z = lpos.z_reset_counter;
	}

	if (lpos.vz_reset_counter != _reset_counters.vz) {
		_ekfResetHandlerVelocityZ(lpos.delta_vz);
		_reset_counters.vz = lpos.vz_reset_counter;
	}

	if (lpos.heading_reset_counter != _reset_counters.heading) {
		_ekfResetHandlerHeading(lpos.delta_heading);
		_reset_counters.heading = lpos.heading_reset_counter;
	}
}

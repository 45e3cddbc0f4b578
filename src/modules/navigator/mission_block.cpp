/*
 * Turns a mission item into a position setpoint or a vehicle command, then decides, poll by poll,
 * whether that item is done. The reached test runs in a fixed order: completion by command,
 * position, heading, hold time, exit course. Position and heading results latch in member flags,
 * so a step already passed is not tested again, and reset_mission_item_reached has to clear them
 * before another item is judged. The setpoint triplet belongs to the Navigator and is shared: the
 * reached test reads it and in two cases, altitude release and tangent exit, also rewrites it.
 */
#include "mission_block.h"

#include "navigator.h"

#include <float.h>
#include <math.h>

#include <geo/geo.h>
#include <mathlib/math/Limits.hpp>
#include <matrix/math.hpp>
#include <uORB/topics/vehicle_command.h>

namespace
{
constexpr float kTakeoffAltitudeShare = 0.5f;     // of a low takeoff's height
constexpr float kExitCourseRadiusFactor = 1.2f;   // of the loiter radius
constexpr float kExitCourseCosine = 0.99619f;     // about 5 degrees

bool is_rotary_wing(const vehicle_status_s &status)
{
	return status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
}

bool is_fixed_wing(const vehicle_status_s &status)
{
	return status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
}
} // namespace

MissionBlock::MissionBlock(Navigator *navigator) : NavigatorMode(navigator)
{
	// NaN marks position and yaw as unset, because 0 would be a real coordinate and a real
	// heading.
	_mission_item.lat = NAN;
	_mission_item.lon = NAN;
	_mission_item.yaw = NAN;
}

// Leaves the command, the altitude and the reached flags as they are, so it does not replace
// reset_mission_item_reached.
void MissionBlock::initialize()
{
	_mission_item.lat = NAN;
	_mission_item.lon = NAN;
	_mission_item.yaw = NAN;
	_mission_item.loiter_radius = _navigator->get_loiter_radius();
	_mission_item.time_inside = 0.f;
	_mission_item.acceptance_radius = _navigator->get_acceptance_radius();
	_mission_item.origin = ORIGIN_ONBOARD;
	_mission_item.autocontinue = true;
}

// completed_by_command treats these commands as complete on the first poll, so adding one here
// means that a mission no longer waits for it.
bool MissionBlock::item_is_camera_command(const mission_item_s &item)
{
	switch (item.nav_cmd) {
	case NAV_CMD_DO_SET_ROI_LOCATION:
	case NAV_CMD_DO_SET_ROI_WPNEXT_OFFSET:
	case NAV_CMD_DO_SET_ROI_NONE:
	case NAV_CMD_DO_CONTROL_VIDEO:
	case NAV_CMD_DO_SET_ROI:
	case NAV_CMD_DO_DIGICAM_CONTROL:
	case NAV_CMD_DO_MOUNT_CONFIGURE:
	case NAV_CMD_DO_MOUNT_CONTROL:
	case NAV_CMD_DO_SET_CAM_TRIGG_DIST:
	case NAV_CMD_DO_SET_CAM_TRIGG_INTERVAL:
	case NAV_CMD_OBLIQUE_SURVEY:
	case NAV_CMD_SET_CAMERA_MODE:
	case NAV_CMD_SET_CAMERA_ZOOM:
	case NAV_CMD_SET_CAMERA_FOCUS:
	case NAV_CMD_DO_GIMBAL_MANAGER_PITCHYAW:
	case NAV_CMD_DO_GIMBAL_MANAGER_CONFIGURE:
	case NAV_CMD_IMAGE_START_CAPTURE:
	case NAV_CMD_IMAGE_STOP_CAPTURE:
	case NAV_CMD_DO_TRIGGER_CONTROL:
	case NAV_CMD_VIDEO_START_CAPTURE:
	case NAV_CMD_VIDEO_STOP_CAPTURE:
		return true;

	default:
		return false;
	}
}

// The setpoint conversion, issue_command and the geofence check all depend on this list. A gate
// has coordinates too but is left out, as it is a line to cross and not a place to fly to.
bool MissionBlock::item_contains_position(const mission_item_s &item)
{
	switch (item.nav_cmd) {
	case NAV_CMD_WAYPOINT:
	case NAV_CMD_LOITER_UNLIMITED:
	case NAV_CMD_LOITER_TIME_LIMIT:
	case NAV_CMD_LAND:
	case NAV_CMD_TAKEOFF:
	case NAV_CMD_LOITER_TO_ALT:
	case NAV_CMD_VTOL_TAKEOFF:
	case NAV_CMD_VTOL_LAND:
		return true;

	default:
		return false;
	}
}

// completed_by_command names the same two commands. Keep both in step: issue_command starts the
// payload timer only for items listed here.
bool MissionBlock::item_has_timeout(const mission_item_s &item)
{
	return item.nav_cmd == NAV_CMD_DO_WINCH || item.nav_cmd == NAV_CMD_DO_GRIPPER;
}

bool MissionBlock::item_contains_gate(const mission_item_s &item)
{
	return item.nav_cmd == NAV_CMD_CONDITION_GATE;
}

void MissionBlock::reset_mission_item_reached()
{
	_waypoint_position_reached = false;
	_waypoint_yaw_reached = false;
	// Zero also tells a delay item that its timer has not started.
	_time_wp_reached = 0;
}

float MissionBlock::get_time_inside(const mission_item_s &item) const
{
	// Written as a negation so that a NaN time gives no hold, just like zero or a negative time.
	if (!(item.time_inside > 0.f)) {
		return 0.f;
	}

	// A waypoint's time is ignored unless the vehicle is currently rotary-wing, so a VTOL gets a
	// different answer after a transition.
	const bool holds = item.nav_cmd == NAV_CMD_LOITER_TIME_LIMIT || item.nav_cmd == NAV_CMD_DELAY
			   || (item.nav_cmd == NAV_CMD_WAYPOINT && is_rotary_wing(*_navigator->get_vstatus()));
	return holds ? item.time_inside : 0.f;
}

// Relative altitudes are resolved against the home altitude at the time of the call. Its validity
// is not tested here, and the result moves if home moves.
float MissionBlock::get_absolute_altitude_for_item(const mission_item_s &item) const
{
	return item.altitude_is_relative ? item.altitude + _navigator->get_home_position()->alt : item.altitude;
}

void MissionBlock::mission_apply_limitation(mission_item_s &item)
{
	const float max_alt = _navigator->get_land_detector_max_alt();

	// Zero or a negative maximum means no limit.
	if (max_alt > 0.f) {
		const float ceiling = _navigator->get_home_position()->alt + max_alt;

		if (get_absolute_altitude_for_item(item) > ceiling) {
			// The item keeps its own altitude reference. With home at 500 m and a maximum of 100
			// m, a relative 150 m becomes 100 m and an absolute 650 m becomes 600 m.
			item.altitude = item.altitude_is_relative ? max_alt : ceiling;
		}
	}
}

// Commands decide first: some are complete at once, some never, some by a
// condition of their own; `decided` is false for those that go on to the
// position test.
bool MissionBlock::completed_by_command(hrt_abstime now, bool &decided)
{
	decided = true;
	const vehicle_status_s &status = *_navigator->get_vstatus();

	switch (_mission_item.nav_cmd) {
	case NAV_CMD_DELAY:
		// A delay has no place to reach, so both flags are set by hand. That also skips the landed
		// check in the caller, which lets a delay run on the ground.
		_waypoint_position_reached = true;
		_waypoint_yaw_reached = true;

		// Started once only; restarting it on every poll would keep the delay from ever running
		// out.
		if (_time_wp_reached == 0) {
			_time_wp_reached = now;
		}

		decided = false;
		return false;

	case NAV_CMD_IDLE:
	case NAV_CMD_LOITER_UNLIMITED:
		// Neither ends by itself; something other than this test has to replace the item.
		return false;

	case NAV_CMD_LAND:
	case NAV_CMD_VTOL_LAND:
		// The land detector alone ends a landing; the item's position and altitude play no part.
		return _navigator->get_land_detected()->landed;

	case NAV_CMD_VTOL_TAKEOFF:
		// Fixed-wing flight means the takeoff is already over. Until then the altitude test in
		// position_reached decides.
		if (is_fixed_wing(status)) {
			return true;
		}

		decided = false;
		return false;

	case NAV_CMD_DO_VTOL_TRANSITION: {
			// The parameter is the target state, 3 for multicopter and 4 for fixed-wing. The item
			// completes when the reported vehicle type matches, and any other value never
			// completes.
			const int mode = static_cast<int>(_mission_item.params[0]);

			if (mode == 3) { return is_rotary_wing(status); }

			if (mode == 4) { return is_fixed_wing(status); }

			return false;
		}

	case NAV_CMD_DO_WINCH:
	case NAV_CMD_DO_GRIPPER:
		// Whichever comes first, acknowledgement or timeout. The clock counts microseconds, so the
		// factor 1e-6 gives seconds: with a 5 s timeout, a command sent at 10 s stops blocking the
		// mission just after 15 s.
		return _payload_deploy_ack_successful
		       || static_cast<float>(now - _payload_deployed_time) * 1e-6f > _payload_deploy_timeout_s;

	case NAV_CMD_DO_CHANGE_SPEED:
	case NAV_CMD_DO_SET_HOME:
	case NAV_CMD_DO_SET_ACTUATOR:
	case NAV_CMD_DO_LAND_START:
		return true;

	default:
		if (item_is_camera_command(_mission_item)) {
			return true;
		}

		decided = false;
		return false;
	}
}

// Picks one rule by command and vehicle type. A hit is latched together with its time, and the
// caller stops calling once latched, so drifting out of the radius later does not restart the hold
// time.
bool MissionBlock::position_reached(hrt_abstime now)
{
	const vehicle_status_s &status = *_navigator->get_vstatus();
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const home_position_s &home = *_navigator->get_home_position();
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();

	// Starting at -1 makes the >= 0 tests below fail unless a distance was really computed.
	float dist_xy = -1.f;
	float dist_z = -1.f;
	const float altitude_amsl = get_absolute_altitude_for_item(_mission_item);
	// The sign of the item's radius only carries the turn direction, so the magnitude is used
	// here. Zero or a non-finite value falls back to the navigator's radius.
	const float mission_loiter_radius = (isfinite(_mission_item.loiter_radius)
					     && fabsf(_mission_item.loiter_radius) > FLT_EPSILON)
					    ? fabsf(_mission_item.loiter_radius) : _navigator->get_loiter_radius();
	const float dist = get_distance_to_point_global_wgs84(_mission_item.lat, _mission_item.lon, altitude_amsl,
			   global.lat, global.lon, global.alt, dist_xy, dist_z);
	float altitude_acceptance = _navigator->get_altitude_acceptance_radius();
	const uint16_t cmd = _mission_item.nav_cmd;
	bool reached = false;

	if ((cmd == NAV_CMD_TAKEOFF || cmd == NAV_CMD_VTOL_TAKEOFF) && is_rotary_wing(status)) {
		const float takeoff_height = _mission_item.altitude_is_relative ? _mission_item.altitude
					     : _mission_item.altitude - home.alt;

		// Without this a low takeoff would count as reached at ground level. With a 2 m acceptance
		// and a 1 m takeoff the threshold would lie 1 m below home; halving the height makes the
		// acceptance 0.5 m, so the vehicle must climb past 0.5 m.
		if (takeoff_height > 0.f && takeoff_height < altitude_acceptance) {
			altitude_acceptance = takeoff_height * kTakeoffAltitudeShare;
		}

		// One-sided and blind to horizontal drift: overshooting the altitude still counts as
		// reached.
		reached = global.alt > altitude_amsl - altitude_acceptance;

	} else if (cmd == NAV_CMD_TAKEOFF && is_fixed_wing(status)) {
		// No acceptance margin here: the vehicle has to be above the takeoff altitude itself.
		reached = global.alt > altitude_amsl;

	} else if (cmd == NAV_CMD_TAKEOFF && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROVER) {
		reached = dist_xy >= 0.f && dist_xy <= _navigator->get_acceptance_radius();

	} else if (cmd == NAV_CMD_TAKEOFF) {
		reached = dist >= 0.f && dist <= _navigator->get_acceptance_radius() && dist_z <= altitude_acceptance;

	} else if (is_fixed_wing(status) && (cmd == NAV_CMD_LOITER_UNLIMITED || cmd == NAV_CMD_LOITER_TIME_LIMIT)) {
		// A fixed-wing vehicle circles the point and does not arrive at it, so the loiter radius
		// is added. With an acceptance of 10 m and a radius of 80 m, 90 m from the centre is
		// enough.
		reached = dist >= 0.f && dist_xy <= _navigator->get_acceptance_radius() + mission_loiter_radius
			  && dist_z <= altitude_acceptance;

	} else if (cmd == NAV_CMD_LOITER_TO_ALT) {
		position_setpoint_s &current = triplet.current;

		// The setpoint's altitude doubles as the phase marker. Once it has been set to the item's
		// altitude the difference is zero, and the next poll takes the other branch. If home
		// altitude changes under a relative item, the two differ again and the first phase
		// repeats.
		if (fabsf(current.alt - altitude_amsl) >= FLT_EPSILON) {
			// Reach the loiter circle at the setpoint's altitude first, then
			// release the climb or descent to the item's altitude.
			float xy = -1.f;
			float z = -1.f;
			const float d = get_distance_to_point_global_wgs84(_mission_item.lat, _mission_item.lon, current.alt,
					global.lat, global.lon, global.alt, xy, z);

			if (d >= 0.f && xy <= _navigator->get_acceptance_radius() + mission_loiter_radius
			    && z <= altitude_acceptance) {
				current.alt = altitude_amsl;
				current.type = position_setpoint_s::SETPOINT_TYPE_LOITER;
				_navigator->set_position_setpoint_triplet_updated();
			}

		} else {
			reached = dist >= 0.f && dist_xy <= _navigator->get_acceptance_radius() + mission_loiter_radius
				  && dist_z <= altitude_acceptance;
		}

	} else if (cmd == NAV_CMD_CONDITION_GATE) {
		if (triplet.current.valid) {
			const MapProjection gate(_mission_item.lat, _mission_item.lon, now);
			matrix::Vector2f to_setpoint;
			matrix::Vector2f to_vehicle;
			gate.project(triplet.current.lat, triplet.current.lon, to_setpoint(0), to_setpoint(1));
			gate.project(global.lat, global.lon, to_vehicle(0), to_vehicle(1));

			// The gate is an endless line through the item, at right angles to the direction of
			// the current setpoint. With the setpoint due north, a vehicle 5 m south gives -5 and
			// waits, while 1 m north gives 1 and passes, however far east or west it is. Altitude
			// is not tested. A setpoint on the gate itself gives 0 and passes at once.
			if (to_vehicle.dot(to_setpoint.unit_or_zero()) >= 0.f) {
				_time_wp_reached = now;
				_waypoint_position_reached = true;
				_waypoint_yaw_reached = true;
			}
		}

	} else {
		float acceptance_radius = _navigator->get_acceptance_radius();

		// Only rotary-wing vehicles use the item's own radius; the others keep the navigator's.
		if (is_rotary_wing(status) && isfinite(_mission_item.acceptance_radius)
		    && _mission_item.acceptance_radius > FLT_EPSILON) {
			acceptance_radius = _mission_item.acceptance_radius;
		}

		bool passed = false;

		if (is_fixed_wing(status)) {
			if (_mission_item.vtol_back_transition) {
				const float deceleration = _navigator->get_vtol_back_trans_deceleration();
				const vehicle_local_position_s &local = *_navigator->get_local_position();
				const float v = matrix::Vector2f(local.vx, local.vy).norm();

				if (deceleration > FLT_EPSILON && v > FLT_EPSILON) {
					// Braking distance v²/(2a), so that the transition starts early enough to stop
					// at the waypoint: 20 m/s with 2 m/s² gives 100 m. At zero speed or
					// deceleration the normal radius stays in force.
					acceptance_radius = v * 0.5f / deceleration * v;
				}

				// An infinite acceptance switches the altitude test off for a back transition.
				altitude_acceptance = INFINITY;
			}

			const position_setpoint_s &prev = triplet.previous;
			const position_setpoint_s &curr = triplet.current;

			// Two coinciding setpoints give no track direction, so nothing can be called passed.
			if (prev.valid && get_distance_to_next_waypoint(prev.lat, prev.lon, curr.lat, curr.lon) > 1e-6f) {
				// Behind the waypoint along the track: it counts as passed.
				const MapProjection ref(curr.lat, curr.lon, now);
				matrix::Vector2f curr_to_prev;
				matrix::Vector2f curr_to_vehicle;
				ref.project(prev.lat, prev.lon, curr_to_prev(0), curr_to_prev(1));
				ref.project(global.lat, global.lon, curr_to_vehicle(0), curr_to_vehicle(1));
				// Positive once the vehicle is beyond the waypoint in the direction of travel.
				// With the previous point 100 m south and the vehicle 3 m north, the product is
				// 100 * 3 = 300. This keeps a vehicle that missed the radius from turning back,
				// though the altitude test still applies.
				passed = (-curr_to_prev).dot(curr_to_vehicle) > 0.f;
			}
		}

		reached = dist_xy >= 0.f && (dist_xy <= acceptance_radius || passed) && dist_z <= altitude_acceptance;
	}

	if (reached) {
		_waypoint_position_reached = true;
		// Hold time and heading timeout are both measured from this moment.
		_time_wp_reached = now;
	}

	return _waypoint_position_reached;
}

// Rotary-wing vehicles wait for their heading only if there is a finite target and a heading
// estimate good enough for control; otherwise the step passes at once.
bool MissionBlock::heading_reached(hrt_abstime now)
{
	const vehicle_status_s &status = *_navigator->get_vstatus();
	const vehicle_local_position_s &local = *_navigator->get_local_position();
	const float yaw_acceptance = _navigator->get_yaw_acceptance(_mission_item.yaw);
	const float yaw_timeout = _navigator->get_yaw_timeout();

	if (is_rotary_wing(status) && isfinite(yaw_acceptance) && local.heading_good_for_control) {
		// Wrapping takes the short way round: a target of 3.1 rad and a heading of -3.1 rad differ
		// by 6.2, which wraps to about -0.08.
		const float yaw_err = matrix::wrap_pi(yaw_acceptance - local.heading);

		// With a timeout configured and the heading not forced, the step passes on the first poll,
		// whatever the error.
		if (fabsf(yaw_err) < _navigator->get_yaw_threshold()
		    || (yaw_timeout >= FLT_EPSILON && !_mission_item.force_heading)) {
			_waypoint_yaw_reached = true;
		}

		if (_mission_item.nav_cmd == NAV_CMD_TAKEOFF || _mission_item.nav_cmd == NAV_CMD_VTOL_TAKEOFF) {
			_waypoint_yaw_reached = true;
		}

		// A forced heading that takes too long is reported as a mission failure, but the flag
		// stays false, so the item is still not complete. The timeout is cut to whole seconds: 2.7
		// counts as 2.
		if (!_waypoint_yaw_reached && _mission_item.force_heading && yaw_timeout >= FLT_EPSILON) {
			const hrt_abstime timeout_us = static_cast<hrt_abstime>(static_cast<int32_t>(yaw_timeout)) * 1000000u;

			if (now - _time_wp_reached >= timeout_us) {
				_navigator->set_mission_failure_heading_timeout();
			}
		}

	} else {
		_waypoint_yaw_reached = true;
	}

	return _waypoint_yaw_reached;
}

// Keeps a loitering vehicle on its circle until it flies towards the next setpoint. Returns true
// wherever that wait does not apply, so that it blocks nothing else.
bool MissionBlock::exit_course_reached()
{
	const position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	const position_setpoint_s &curr = triplet.current;
	const position_setpoint_s &next = triplet.next;

	if (!next.valid || curr.type != position_setpoint_s::SETPOINT_TYPE_LOITER
	    || !(_mission_item.force_heading || _mission_item.nav_cmd == NAV_CMD_WAYPOINT)) {
		return true;
	}

	const float range = get_distance_to_next_waypoint(curr.lat, curr.lon, next.lat, next.lon);

	// From a circle no tangent leads to a point inside it, so waiting for alignment could go on
	// without end. With a radius of 80 m the check is dropped for a next setpoint within 96 m of
	// the centre.
	if (range <= kExitCourseRadiusFactor * fabsf(curr.loiter_radius)) {
		return true;
	}

	// Leave only when the ground velocity points at the next setpoint.
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const vehicle_local_position_s &local = *_navigator->get_local_position();
	matrix::Vector2f to_next;
	get_vector_to_next_waypoint(global.lat, global.lon, next.lat, next.lon, to_next(0), to_next(1));
	const matrix::Vector2f velocity(local.vx, local.vy);
	// Compares the angle without dividing by the lengths, so zero ground speed gives 0 > 0, which
	// is false, and the vehicle keeps waiting.
	return velocity.dot(to_next) > velocity.norm() * to_next.norm() * kExitCourseCosine;
}

// Replaces the loiter centre with the point where the vehicle leaves the circle, so that the next
// leg is tracked from there. It overwrites the centre it calculates from, so it is meant to run
// once, as the item completes.
void MissionBlock::leave_loiter_on_tangent()
{
	position_setpoint_triplet_s &triplet = *_navigator->get_position_setpoint_triplet();
	position_setpoint_s &curr = triplet.current;
	const position_setpoint_s &next = triplet.next;

	if (!_mission_item.loiter_exit_xtrack || !next.valid) {
		return;
	}

	if (_mission_item.nav_cmd != NAV_CMD_LOITER_TIME_LIMIT && _mission_item.nav_cmd != NAV_CMD_LOITER_TO_ALT) {
		return;
	}

	const float range = get_distance_to_next_waypoint(curr.lat, curr.lon, next.lat, next.lon);

	if (!isfinite(range)) {
		return;
	}

	const float bearing = get_bearing_to_next_waypoint(curr.lat, curr.lon, next.lat, next.lon);
	const float radius = fabsf(curr.loiter_radius);
	// Clamped to 1 because acosf is undefined above it, which would happen with the next setpoint
	// inside the circle. A zero range is treated the same way.
	const float ratio = range > 0.f ? fminf(fabsf(curr.loiter_radius / range), 1.f) : 1.f;
	const float angle = acosf(ratio);
	// The tangent point lies acos(radius / range) to one side of the bearing. With radius 80 m,
	// range 160 m and the next setpoint due north, the angle is 60 degrees: a clockwise circle is
	// left at bearing -60, a counter-clockwise one at +60.
	const float exit_bearing = curr.loiter_direction_counter_clockwise ? bearing + angle : bearing - angle;

	double lat = curr.lat;
	double lon = curr.lon;
	waypoint_from_heading_and_distance(curr.lat, curr.lon, matrix::wrap_pi(exit_bearing), radius, lat, lon);
	curr.type = position_setpoint_s::SETPOINT_TYPE_POSITION;
	curr.lat = lat;
	curr.lon = lon;
	_navigator->set_position_setpoint_triplet_updated();
}

bool MissionBlock::is_mission_item_reached_or_completed()
{
	const hrt_abstime now = hrt_absolute_time();
	bool decided = false;
	const bool completed = completed_by_command(now, decided);

	if (decided) {
		return completed;
	}

	const vehicle_status_s &status = *_navigator->get_vstatus();

	// Skipped once latched. A vehicle on the ground reaches nothing, but an item whose position
	// was reached earlier carries on.
	if (!_waypoint_position_reached) {
		if (_navigator->get_land_detected()->landed) {
			return false;
		}

		position_reached(now);

		// Only rotary-wing vehicles check their heading.
		if (!is_rotary_wing(status)) {
			_waypoint_yaw_reached = true;
		}

		if (!_waypoint_position_reached) {
			return false;
		}
	}

	if (!_waypoint_yaw_reached && !heading_reached(now)) {
		return false;
	}

	const float time_inside = get_time_inside(_mission_item);

	// The hold runs from reaching the position and not the heading, so time spent turning counts
	// towards it.
	if (time_inside >= FLT_EPSILON
	    && now - _time_wp_reached < static_cast<hrt_abstime>(time_inside * 1e6f)) {
		return false;
	}

	if (!is_rotary_wing(status) && !exit_course_reached()) {
		return false;
	}

	// Last on purpose: it changes the shared setpoint, which the exit course test above still
	// needs as a loiter.
	leave_loiter_on_tangent();
	return true;
}

bool MissionBlock::mission_item_to_position_setpoint(const mission_item_s &item, position_setpoint_s *sp)
{
	// The idle item carries the position it idles at (home): it becomes an
	// idle setpoint, so that a landed mode does not keep the setpoint it
	// flew before.
	if (!item_contains_position(item) && item.nav_cmd != NAV_CMD_IDLE) {
		return false;
	}

	sp->lat = item.lat;
	sp->lon = item.lon;
	sp->alt = get_absolute_altitude_for_item(item);
	sp->yaw = item.yaw;
	sp->yaw_valid = isfinite(item.yaw);
	// A NaN radius fails the comparison and so gets the default too. Direction is stored
	// separately, negative meaning counter-clockwise.
	sp->loiter_radius = fabsf(item.loiter_radius) > 0.001f ? fabsf(item.loiter_radius)
			    : _navigator->get_loiter_radius();
	sp->loiter_direction_counter_clockwise = item.loiter_radius < 0.f;
	sp->acceptance_radius = (item.acceptance_radius > 0.001f && isfinite(item.acceptance_radius))
				? item.acceptance_radius : _navigator->get_default_acceptance_radius();
	sp->cruising_speed = _navigator->get_cruising_speed();
	sp->cruising_throttle = _navigator->get_cruising_throttle();
	// Zero cruise throttle is taken as a request to glide.
	sp->gliding_enabled = _navigator->get_cruising_throttle() < FLT_EPSILON;

	const vehicle_status_s &status = *_navigator->get_vstatus();
	const vehicle_land_detected_s &land = *_navigator->get_land_detected();

	switch (item.nav_cmd) {
	case NAV_CMD_IDLE:
		sp->type = position_setpoint_s::SETPOINT_TYPE_IDLE;
		break;

	case NAV_CMD_LAND:
	case NAV_CMD_VTOL_LAND:
		sp->type = position_setpoint_s::SETPOINT_TYPE_LAND;
		break;

	case NAV_CMD_TAKEOFF:
		// A takeoff item while flying is flown as a waypoint.
		if (status.arming_state == vehicle_status_s::ARMING_STATE_ARMED && !land.landed && !land.maybe_landed) {
			sp->type = position_setpoint_s::SETPOINT_TYPE_POSITION;

		} else {
			sp->type = position_setpoint_s::SETPOINT_TYPE_TAKEOFF;
		}

		break;

	case NAV_CMD_VTOL_TAKEOFF:
		sp->type = position_setpoint_s::SETPOINT_TYPE_TAKEOFF;
		break;

	case NAV_CMD_LOITER_TO_ALT:
		// Loiter at the current altitude first; the reached test releases
		// the item's altitude once the vehicle is on the circle.
		sp->type = position_setpoint_s::SETPOINT_TYPE_LOITER;
		sp->alt = _navigator->get_global_position()->alt;
		break;

	case NAV_CMD_LOITER_UNLIMITED:
	case NAV_CMD_LOITER_TIME_LIMIT:
		sp->type = position_setpoint_s::SETPOINT_TYPE_LOITER;
		break;

	default:
		sp->type = position_setpoint_s::SETPOINT_TYPE_POSITION;
		break;
	}

	sp->valid = true;
	sp->timestamp = hrt_absolute_time();
	return true;
}

void MissionBlock::issue_command(const mission_item_s &item)
{
	// The idle item is no command either: nothing to send for it.
	if (item_contains_position(item) || item_contains_gate(item) || item.nav_cmd == NAV_CMD_DO_LAND_START
	    || item.nav_cmd == NAV_CMD_IDLE) {
		return;
	}

	vehicle_command_s cmd{};
	cmd.command = item.nav_cmd;
	cmd.param1 = item.params[0];
	cmd.param2 = item.params[1];
	cmd.param3 = item.params[2];
	cmd.param4 = item.params[3];
	cmd.param5 = static_cast<double>(item.params[4]);
	cmd.param6 = static_cast<double>(item.params[5]);

	// Winch and gripper items start the wait that completed_by_command polls. The old
	// acknowledgement has to be cleared, or a second payload item would complete at once on the
	// first one's result.
	if (item_has_timeout(item)) {
		cmd.param7 = 0.f;
		_navigator->publish_vehicle_cmd(&cmd);
		_payload_deploy_ack_successful = false;
		_payload_deployed_time = hrt_absolute_time();
		return;
	}

	if (item.nav_cmd == NAV_CMD_DO_MOUNT_CONTROL) {
		// Control of the gimbal is requested before the mount command goes out.
		_navigator->acquire_gimbal_control();
	}

	cmd.param7 = item.params[6];

	// A region of interest keeps its location in the item's position fields, so these overwrite
	// the parameters copied above. A relative altitude is sent as absolute: 30 m over a home at
	// 500 m becomes 530 m.
	if (item.nav_cmd == NAV_CMD_DO_SET_ROI_LOCATION) {
		cmd.param5 = item.lat;
		cmd.param6 = item.lon;

		if (item.altitude_is_relative) {
			cmd.param7 = _navigator->get_home_position()->alt + item.altitude;
		}
	}

	_navigator->publish_vehicle_cmd(&cmd);
}

// Sets neither position, altitude nor radius; each caller adds its own. It has to run first,
// because it resets the yaw to NaN.
void MissionBlock::setLoiterItemCommonFields(mission_item_s *item)
{
	item->nav_cmd = NAV_CMD_LOITER_UNLIMITED;
	item->yaw = NAN;
	item->acceptance_radius = _navigator->get_acceptance_radius();
	item->time_inside = 0.f;
	item->autocontinue = false;
	item->origin = ORIGIN_ONBOARD;
	item->altitude_is_relative = false;
}

// Stays on the setpoint already being flown instead of the vehicle's position. The values are
// copied unchecked, so the current setpoint has to be valid.
void MissionBlock::setLoiterItemFromCurrentPositionSetpoint(mission_item_s *item)
{
	setLoiterItemCommonFields(item);
	const position_setpoint_s &current = _navigator->get_position_setpoint_triplet()->current;
	item->lat = current.lat;
	item->lon = current.lon;
	item->altitude = current.alt;
	item->loiter_radius = current.loiter_radius;
}

void MissionBlock::setLoiterItemFromCurrentPositionWithBreaking(mission_item_s *item)
{
	setLoiterItemCommonFields(item);
	_navigator->calculate_breaking_stop(item->lat, item->lon, item->yaw);
	item->altitude = _navigator->get_global_position()->alt;
	item->loiter_radius = _navigator->get_loiter_radius();
}

void MissionBlock::setLoiterItemFromCurrentPosition(mission_item_s *item)
{
	setLoiterItemCommonFields(item);
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	item->lat = global.lat;
	item->lon = global.lon;

	float altitude = global.alt;
	const float min_loiter_alt = _navigator->get_nav_min_loiter_alt();

	if (min_loiter_alt > FLT_EPSILON) {
		// Only ever raises the altitude. With home at 500 m and a minimum of 30 m, a vehicle at
		// 510 m loiters at 530 m, and one at 560 m stays there.
		altitude = fmaxf(altitude, _navigator->get_home_position()->alt + min_loiter_alt);
	}

	item->altitude = altitude;
	item->loiter_radius = _navigator->get_loiter_radius();
}

// Climbs from the present position with the present heading to an altitude above mean sea level.
// The hold time is left untouched, which does no harm because get_time_inside ignores it for
// takeoffs.
void MissionBlock::set_takeoff_item(mission_item_s *item, float abs_altitude)
{
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	item->nav_cmd = NAV_CMD_TAKEOFF;
	item->lat = global.lat;
	item->lon = global.lon;
	item->altitude = abs_altitude;
	item->altitude_is_relative = false;
	item->yaw = _navigator->get_local_position()->heading;
	item->acceptance_radius = _navigator->get_acceptance_radius();
	item->loiter_radius = _navigator->get_loiter_radius();
	item->autocontinue = false;
	item->origin = ORIGIN_ONBOARD;
}

// Has an effect beyond filling the item: when a VTOL has to land as a multicopter, the transition
// command goes out immediately.
void MissionBlock::set_land_item(mission_item_s *item)
{
	if (_navigator->force_vtol()) {
		vehicle_command_s cmd{};
		cmd.command = NAV_CMD_DO_VTOL_TRANSITION;
		cmd.param1 = 3.f;   // to multicopter
		_navigator->publish_vehicle_cmd(&cmd);
	}

	const vehicle_global_position_s &global = *_navigator->get_global_position();
	item->nav_cmd = NAV_CMD_LAND;
	item->lat = global.lat;
	item->lon = global.lon;
	// Zero above sea level is not a height to reach; the landing ends on the land detector's word.
	item->altitude = 0.f;
	item->altitude_is_relative = false;
	item->yaw = _navigator->get_local_position()->heading;
	item->loiter_radius = _navigator->get_loiter_radius();
	item->acceptance_radius = _navigator->get_acceptance_radius();
	item->time_inside = 0.f;
	item->autocontinue = true;
	item->origin = ORIGIN_ONBOARD;
}

void MissionBlock::set_idle_item(mission_item_s *item)
{
	const home_position_s &home = *_navigator->get_home_position();
	item->nav_cmd = NAV_CMD_IDLE;
	item->lat = home.lat;
	item->lon = home.lon;
	item->altitude = home.alt;
	item->altitude_is_relative = false;
	item->yaw = NAN;
	item->loiter_radius = _navigator->get_loiter_radius();
	item->acceptance_radius = _navigator->get_acceptance_radius();
	item->time_inside = 0.f;
	item->autocontinue = true;
	item->origin = ORIGIN_ONBOARD;
}

// Only the first two parameters are written; the others stay as the caller left them, and
// issue_command sends them along.
void MissionBlock::set_vtol_transition_item(mission_item_s *item, uint8_t new_mode)
{
	item->nav_cmd = NAV_CMD_DO_VTOL_TRANSITION;
	item->params[0] = static_cast<float>(new_mode);
	item->params[1] = 0.f;

	if (!isfinite(item->yaw)) {
		item->yaw = _navigator->get_local_position()->heading;
	}

	item->autocontinue = true;
	item->origin = ORIGIN_ONBOARD;
	item->altitude_is_relative = false;
}

// Sends a command and leaves the triplet alone, so the setpoint has not changed when this returns.
void MissionBlock::publish_reposition(double lat, double lon, float alt)
{
	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_DO_REPOSITION;
	cmd.param1 = -1.f;
	cmd.param2 = 1.f;
	cmd.param5 = lat;
	cmd.param6 = lon;
	cmd.param7 = alt;
	_navigator->publish_vehicle_cmd(&cmd);
}

void MissionBlock::set_hold_setpoint()
{
	if (_navigator->get_land_detected()->landed) {
		set_idle_item(&_mission_item);

	} else if (is_rotary_wing(*_navigator->get_vstatus())) {
		setLoiterItemFromCurrentPositionWithBreaking(&_mission_item);

	} else {
		setLoiterItemFromCurrentPosition(&_mission_item);
	}

	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	// Without a valid neighbour on either side, the passed-waypoint test, the exit course and the
	// tangent exit no longer apply to the hold.
	triplet->previous.valid = false;
	// Limit first, convert second: the setpoint takes its altitude from the item, so a later limit
	// would not reach it.
	mission_apply_limitation(_mission_item);
	mission_item_to_position_setpoint(_mission_item, &triplet->current);
	triplet->next.valid = false;
	_navigator->set_can_loiter_at_sp(triplet->current.type == position_setpoint_s::SETPOINT_TYPE_LOITER);
	_navigator->set_position_setpoint_triplet_updated();
}

// The rejection texts are logged under the checker's own name.
#undef MODULE_NAME
#define MODULE_NAME "mission_feasibility_checker"

#include "feasibility_checker.h"

#include "mission_block.h"

#include <float.h>
#include <math.h>

#include <geo/geo.h>
#include <mathlib/math/Limits.hpp>
#include <parameters/param.h>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <uORB/topics/home_position.h>
#include <uORB/topics/vehicle_global_position.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_status.h>

namespace
{
// Applies to pairs in which at least one point is a gate; two ordinary waypoints may share the
// same spot.
constexpr float GATE_MIN_DISTANCE = 0.05f;   // m

const events::LogLevels kRejected{events::LogLevel::Error, events::LogLevelInternal::Info};

// Leaves `value` untouched when the parameter is not found, so the field passed in keeps its
// default or what was read for an earlier mission.
void read_param(const char *name, float &value)
{
	const param_t handle = param_find(name);

	if (handle != PARAM_INVALID) {
		param_get(handle, &value);
	}
}

} // namespace

// Runs at item 0 so that one checker can scan mission after mission. A new field that collects
// findings during a scan has to be cleared here too, or one mission's results carry over into the
// next. The parameter fields are not touched, they keep their last value until updateData() reads
// them again.
void FeasibilityChecker::reset()
{
	_mission_validity_failed = false;
	_takeoff_failed = false;
	_land_pattern_validity_failed = false;
	_distance_first_waypoint_failed = false;
	_distance_between_waypoints_failed = false;
	_below_home_alt_failed = false;
	_fixed_wing_land_approach_failed = false;
	_takeoff_land_available_failed = false;

	_found_item_with_position = false;
	_has_vtol_takeoff = false;
	_has_takeoff = false;
	_landing_valid = false;
	// -1 stands for "none seen", which works because presence is tested with >= 0. A landing at
	// index 0 would also give an approach index of -1, but checkLandPatternValidity() refuses it
	// before that.
	_do_land_start_index = -1;
	_landing_approach_index = -1;
	_mission_item_previous = mission_item_s{};
	_first_waypoint_found = false;
	// A NaN pair tells checkDistancesBetweenWaypoints() that there is no earlier point, so the
	// first one is not measured against anything.
	_last_lat = NAN;
	_last_lon = NAN;
	_last_cmd = -1;

	_is_landed = false;
	_home_alt_msl = NAN;
	_home_lat_lon[0] = _home_lat_lon[1] = NAN;
	_current_position_lat_lon[0] = _current_position_lat_lon[1] = NAN;
	_vehicle_type = VehicleType::RotaryWing;
}

// Takes one snapshot at the start of a scan, so that every item is judged against the same home,
// position, vehicle type and limits even if these change midway. A topic that cannot be copied
// leaves the defaults set by reset(), which is why reset() has to run first.
void FeasibilityChecker::updateData()
{
	home_position_s home{};

	if (_home_pos_sub.copy(&home)) {
		if (home.valid_hpos) {
			_home_lat_lon[0] = home.lat;
			_home_lat_lon[1] = home.lon;
		}

		// The altitude rules hang on this flag alone. While it is false the home altitude stays
		// NaN and homeAltitudeKnown() answers false, even if the horizontal position is valid.
		if (home.valid_alt) {
			_home_alt_msl = home.alt;
		}
	}

	vehicle_status_s status{};

	if (_status_sub.copy(&status)) {
		// Tested first because a VTOL also reports rotary or fixed wing in `vehicle_type`, and
		// would otherwise be given the landing rules of that type.
		if (status.is_vtol) {
			_vehicle_type = VehicleType::Vtol;

		} else if (status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
			_vehicle_type = VehicleType::RotaryWing;

		} else if (status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
			_vehicle_type = VehicleType::FixedWing;

		} else {
			_vehicle_type = VehicleType::Other;
		}
	}

	vehicle_land_detected_s land{};

	if (_land_detector_sub.copy(&land)) {
		_is_landed = land.landed;
	}

	vehicle_global_position_s global{};

	if (_global_position_sub.copy(&global)) {
		_current_position_lat_lon[0] = global.lat;
		_current_position_lat_lon[1] = global.lon;
	}

	read_param("FW_LND_ANG", _param_fw_lnd_ang);
	read_param("MIS_DIST_1WP", _param_mis_dist_1wp);
	read_param("NAV_ACC_RAD", _param_nav_acc_rad);
	// Read by hand because this is an int32 parameter: param_get() writes through an untyped
	// pointer, so it cannot go through read_param(), which hands over a float.
	const param_t req = param_find("MIS_TKO_LAND_REQ");

	if (req != PARAM_INVALID) {
		param_get(req, &_param_mis_takeoff_land_req);
	}
}

// The verdict has to be asked for here, since processNextItem() returns true even when a rule
// other than item validity has failed. A flag stays set until the next item 0.
bool FeasibilityChecker::someCheckFailed() const
{
	return _mission_validity_failed || _takeoff_failed || _land_pattern_validity_failed
	       || _distance_first_waypoint_failed || _distance_between_waypoints_failed || _below_home_alt_failed
	       || _fixed_wing_land_approach_failed || _takeoff_land_available_failed;
}

bool FeasibilityChecker::homeAltitudeKnown() const
{
	return isfinite(_home_alt_msl);
}

// With home at 488 m, a relative altitude of 30 m gives 518 m. The result is NaN for a relative
// altitude without a known home, so callers must rule that out or compare in a way that NaN fails.
float FeasibilityChecker::absoluteAltitude(const mission_item_s &item) const
{
	return item.altitude_is_relative ? _home_alt_msl + item.altitude : item.altitude;
}

// An item that fails the validity check ends the scan. The other rules note a failure in their own
// flag and let the scan go on, so one pass can report several different problems. A rule whose
// flag is set is not run again, which keeps its rejection from being repeated for later items.
bool FeasibilityChecker::processNextItem(const mission_item_s &item, int index, int count)
{
	if (index == 0) {
		reset();
		updateData();
	}

	// Comes after the reset, so a failure in the last mission does not block the first item of a
	// new one.
	if (_mission_validity_failed) {
		return false;
	}

	if (!checkMissionItemValidity(item, index)) {
		_mission_validity_failed = true;
		return false;
	}

	if (!_distance_between_waypoints_failed) {
		_distance_between_waypoints_failed = !checkDistancesBetweenWaypoints(item);
	}

	if (!_distance_first_waypoint_failed) {
		_distance_first_waypoint_failed = !checkHorizontalDistanceToFirstWaypoint(item);
	}

	if (!_below_home_alt_failed) {
		_below_home_alt_failed = !checkIfBelowHomeAltitude(item, index);
	}

	if (!_takeoff_failed) {
		_takeoff_failed = !checkTakeoff(item);
	}

	// What counts as a landing depends on the vehicle: fixed wing needs a valid pattern and a
	// flyable glide slope, a VTOL just the pattern. For `Other` nothing sets `_landing_valid`, so
	// modes 2 and 3 of checkTakeoffLandAvailable() reject its missions.
	switch (_vehicle_type) {
	case VehicleType::Vtol:
		if (!_land_pattern_validity_failed) {
			_land_pattern_validity_failed = !checkLandPatternValidity(item, index, count);
		}

		break;

	case VehicleType::FixedWing:
		if (!_land_pattern_validity_failed) {
			_land_pattern_validity_failed = !checkLandPatternValidity(item, index, count);
		}

		if (!_fixed_wing_land_approach_failed) {
			_fixed_wing_land_approach_failed = !checkFixedWingLandApproach(item, index);
		}

		break;

	case VehicleType::RotaryWing:
		// A NAV_CMD_VTOL_LAND item does not count as a landing for a rotary wing vehicle.
		if (item.nav_cmd == NAV_CMD_LAND) {
			_landing_valid = true;
		}

		break;

	case VehicleType::Other:
		break;
	}

	// A missing takeoff or landing can be told only after the last item has passed through the
	// rules above, which set `_has_takeoff` and `_landing_valid`. A mission of one item gets here
	// on its first call.
	if (index == count - 1) {
		_takeoff_land_available_failed = !checkTakeoffLandAvailable();
	}

	// Stored last, because checkFixedWingLandApproach() needs the item before the current one.
	_mission_item_previous = item;
	return true;
}

bool FeasibilityChecker::checkMissionItemValidity(const mission_item_s &item, int index)
{
	// Later rules add the home altitude to relative ones, and without a home that sum would be
	// NaN. The text counts from 1, so index 2 is reported as WP 3.
	if (MissionBlock::item_contains_position(item) && item.altitude_is_relative && !homeAltitudeKnown()) {
		mavlink_log_critical(_mavlink_log_pub, "Mission rejected: No home pos, WP %d uses rel alt\t", index + 1);
		events::send(20155474, kRejected, "Mission rejected: No home position, waypoint {1} uses relative altitude",
			     static_cast<int16_t>(index + 1));
		return false;
	}

	switch (item.nav_cmd) {
	case NAV_CMD_LAND:
		// In the air a leading landing passes this rule. Fixed wing and VTOL still have it refused
		// by checkLandPatternValidity(), landed or not.
		if (index == 0 && _is_landed) {
			mavlink_log_critical(_mavlink_log_pub, "Mission rejected: starts with landing\t");
			events::send(22901736, kRejected, "Mission rejected: starts with landing");
			return false;
		}

		return true;

	case NAV_CMD_IDLE:
	case NAV_CMD_WAYPOINT:
	case NAV_CMD_LOITER_UNLIMITED:
	case NAV_CMD_LOITER_TIME_LIMIT:
	case NAV_CMD_RETURN_TO_LAUNCH:
	case NAV_CMD_TAKEOFF:
	case NAV_CMD_LOITER_TO_ALT:
	case NAV_CMD_VTOL_TAKEOFF:
	case NAV_CMD_VTOL_LAND:
	case NAV_CMD_DELAY:
	case NAV_CMD_DO_JUMP:
	case NAV_CMD_DO_CHANGE_SPEED:
	case NAV_CMD_DO_SET_HOME:
	case NAV_CMD_DO_SET_ACTUATOR:
	case NAV_CMD_DO_LAND_START:
	case NAV_CMD_DO_GRIPPER:
	case NAV_CMD_DO_VTOL_TRANSITION:
	case NAV_CMD_CONDITION_GATE:
	case NAV_CMD_DO_WINCH:
		return true;

	default:
		// A newly supported command must be added to the list above, or it ends up rejected here.
		// This text gives the index counted from 0, unlike the one about the home position.
		if (MissionBlock::item_is_camera_command(item)) {
			return true;
		}

		mavlink_log_critical(_mavlink_log_pub, "Mission rejected: item %i: unsupported cmd: %d\t", index,
				     static_cast<int>(item.nav_cmd));
		events::send(25552931, {events::LogLevel::Error, events::LogLevelInternal::Warning},
			     "Mission rejected: item {1}: unsupported command: {2}", static_cast<uint16_t>(index), item.nav_cmd);
		return false;
	}
}

bool FeasibilityChecker::checkDistancesBetweenWaypoints(const mission_item_s &item)
{
	// Other items return before the stored point is touched, so a waypoint and a gate with a speed
	// change between them are still measured against each other.
	if (!MissionBlock::item_contains_position(item) && !MissionBlock::item_contains_gate(item)) {
		return true;
	}

	bool ok = true;

	if (isfinite(_last_lat) && isfinite(_last_lon)) {
		const float distance = get_distance_to_next_waypoint(_last_lat, _last_lon, item.lat, item.lon);

		// A gate 0.03 m from the waypoint before or after it is refused, at 0.06 m it passes. The
		// log text cuts the distance to whole metres and so shows 0, the event carries the
		// fraction.
		if (distance < GATE_MIN_DISTANCE
		    && (item.nav_cmd == NAV_CMD_CONDITION_GATE || _last_cmd == NAV_CMD_CONDITION_GATE)) {
			mavlink_log_critical(_mavlink_log_pub, "Distance between waypoint and gate too close: %d meters\t",
					     static_cast<int>(distance));
			events::send(30155728, kRejected, "Distance between waypoint and gate too close: {1:.3m} (minimum: {2:.3m})",
				     distance, GATE_MIN_DISTANCE);
			ok = false;
		}
	}

	_last_lat = item.lat;
	_last_lon = item.lon;
	_last_cmd = item.nav_cmd;
	return ok;
}

bool FeasibilityChecker::checkHorizontalDistanceToFirstWaypoint(const mission_item_s &item)
{
	// A limit of zero or less turns the rule off, and an unknown current position lets the item
	// pass. Items without a position do not use up the check, it waits for the first one that has
	// a position.
	if (_first_waypoint_found || _param_mis_dist_1wp <= FLT_EPSILON || !isfinite(_current_position_lat_lon[0])
	    || !isfinite(_current_position_lat_lon[1]) || !MissionBlock::item_contains_position(item)) {
		return true;
	}

	// Set before the verdict, so later waypoints are not measured whichever way this one comes
	// out.
	_first_waypoint_found = true;
	const float distance = get_distance_to_next_waypoint(_current_position_lat_lon[0], _current_position_lat_lon[1],
			       item.lat, item.lon);

	// The limit itself is already too far: with 900 m, a distance of 899 m passes and 900 m is
	// refused.
	if (distance < _param_mis_dist_1wp) {
		return true;
	}

	mavlink_log_critical(_mavlink_log_pub, "First waypoint too far away: %dm, %d max\t", static_cast<int>(distance),
			     static_cast<int>(_param_mis_dist_1wp));
	events::send(28452820, kRejected, "First waypoint too far away: {1m} (maximum: {2m})",
		     static_cast<uint32_t>(distance), static_cast<uint32_t>(_param_mis_dist_1wp));
	return false;
}

// A warning only: the mission stays valid.
bool FeasibilityChecker::checkIfBelowHomeAltitude(const mission_item_s &item, int index)
{
	// With home at 488 m, an absolute altitude of 480 m and a relative one of -8 m both come to
	// 480 m and warn. A waypoint level with home does not.
	if (homeAltitudeKnown() && MissionBlock::item_contains_position(item) && absoluteAltitude(item) < _home_alt_msl) {
		mavlink_log_critical(_mavlink_log_pub, "Warning: Waypoint %d below home\t", index + 1);
		events::send(31368072, {events::LogLevel::Warning, events::LogLevelInternal::Info},
			     "Waypoint {1} below home", static_cast<uint16_t>(index + 1));
	}

	return true;
}

// Tells checkTakeoff() which items may stand before a takeoff. A command not listed counts as
// moving the vehicle, so a takeoff after it is rejected.
bool FeasibilityChecker::itemMovesVehicle(const mission_item_s &item)
{
	if (MissionBlock::item_is_camera_command(item)) {
		return false;
	}

	switch (item.nav_cmd) {
	case NAV_CMD_IDLE:
	case NAV_CMD_DELAY:
	case NAV_CMD_DO_VTOL_TRANSITION:
	case NAV_CMD_DO_JUMP:
	case NAV_CMD_DO_CHANGE_SPEED:
	case NAV_CMD_DO_SET_HOME:
	case NAV_CMD_DO_LAND_START:
		return false;

	default:
		return true;
	}
}

bool FeasibilityChecker::checkTakeoff(const mission_item_s &item)
{
	// Items before the takeoff just leave a record here of whether one of them moves the vehicle.
	// A speed change followed by a takeoff is accepted, a waypoint followed by a takeoff is not.
	if (item.nav_cmd != NAV_CMD_TAKEOFF && item.nav_cmd != NAV_CMD_VTOL_TAKEOFF) {
		_found_item_with_position = _found_item_with_position || itemMovesVehicle(item);
		return true;
	}

	// Height above home for either kind of altitude: 500 m absolute with home at 488 m gives 12 m,
	// the same as 12 m relative.
	const float height = item.altitude_is_relative ? item.altitude : item.altitude - _home_alt_msl;

	// Also an absolute takeoff without a known home (NaN) is refused.
	if (!(height >= FLT_EPSILON)) {
		mavlink_log_critical(_mavlink_log_pub, "Mission rejected: Takeoff altitude below home altitude!\t");
		events::send(28985965, kRejected,
			     "Mission rejected: takeoff altitude below home altitude ({1:.0m_v})",
			     item.altitude_is_relative ? 0.f : _home_alt_msl);
		return false;
	}

	_has_vtol_takeoff = _has_vtol_takeoff || item.nav_cmd == NAV_CMD_VTOL_TAKEOFF;
	// Set before the order is tested, so a misplaced takeoff still counts as present in
	// checkTakeoffLandAvailable(). One refused for its height above does not.
	_has_takeoff = true;

	if (_found_item_with_position) {
		mavlink_log_critical(_mavlink_log_pub, "Mission rejected: takeoff not first waypoint item\t");
		events::send(33440290, kRejected, "Mission rejected: takeoff is not the first waypoint item");
		return false;
	}

	return true;
}

// Collects the positions of the land start and the landing over successive calls, since their
// order can be judged only at the last item. Once it returns false it is not called again in this
// scan, and `_landing_valid` keeps the value it had.
bool FeasibilityChecker::checkLandPatternValidity(const mission_item_s &item, int index, int count)
{
	if (item.nav_cmd == NAV_CMD_DO_LAND_START) {
		if (_do_land_start_index >= 0) {
			mavlink_log_critical(_mavlink_log_pub, "Mission rejected: more than one land start.\t");
			events::send(29545429, kRejected, "Mission rejected: more than one land start commands");
			return false;
		}

		_do_land_start_index = index;
	}

	if (item.nav_cmd == NAV_CMD_LAND || item.nav_cmd == NAV_CMD_VTOL_LAND) {
		if (index == 0) {
			mavlink_log_critical(_mavlink_log_pub, "Mission rejected: starts with land waypoint.\t");
			events::send(18702382, kRejected, "Mission rejected: starts with landing");
			return false;
		}

		// The item just before the landing is taken as the approach. With several landings the
		// last one counts.
		_landing_approach_index = index - 1;
	}

	if (item.nav_cmd == NAV_CMD_RETURN_TO_LAUNCH && _do_land_start_index >= 0) {
		mavlink_log_critical(_mavlink_log_pub, "Mission rejected: land start item before RTL item not possible.\t");
		events::send(24637881, kRejected, "Mission rejected: land start item before RTL item is not possible");
		return false;
	}

	// The last landing must follow the land start. A land start at 5 with a landing at 7 gives an
	// approach index of 6 and passes; a landing at 3 gives 2, no landing leaves -1, and both are
	// refused.
	if (index == count - 1 && _do_land_start_index >= 0 && _landing_approach_index < _do_land_start_index) {
		mavlink_log_critical(_mavlink_log_pub, "Mission rejected: invalid land start.\t");
		events::send(30733418, kRejected, "Mission rejected: invalid land start");
		return false;
	}

	_landing_valid = _landing_approach_index >= 0;
	return true;
}

bool FeasibilityChecker::checkFixedWingLandApproach(const mission_item_s &item, int index)
{
	// Without a position on the item before the landing there is no slope to compute, and the item
	// passes.
	if (item.nav_cmd != NAV_CMD_LAND || index == 0 || !MissionBlock::item_contains_position(_mission_item_previous)) {
		return true;
	}

	const mission_item_s &previous = _mission_item_previous;
	const float height = absoluteAltitude(previous) - absoluteAltitude(item);

	// Written as a negation so that a NaN height is refused as well.
	if (!(height > FLT_EPSILON)) {
		mavlink_log_critical(_mavlink_log_pub,
				     "Mission rejected: the approach waypoint must be above the landing point.\t");
		events::send(19975651, kRejected, "Mission rejected: the approach waypoint must be above the landing point");
		return false;
	}

	const float d = get_distance_to_next_waypoint(previous.lat, previous.lon, item.lat, item.lon);
	float approach_distance = d;

	if (previous.nav_cmd == NAV_CMD_LOITER_TO_ALT) {
		// The sign of a loiter radius gives the direction of turn, the size alone matters here.
		const float r = fabsf(previous.loiter_radius);

		if (d <= r) {
			mavlink_log_critical(_mavlink_log_pub,
					     "Mission rejected: the landing point must be outside the orbit radius.\t");
			events::send(25671925, kRejected, "Mission rejected: the landing point must be outside the orbit radius");
			return false;
		}

		// The aircraft leaves the orbit along a tangent, so the descent is measured from the
		// tangent point: with the landing 500 m from the centre and a radius of 300 m it is 400 m
		// long. The test above keeps the root real and above zero.
		approach_distance = sqrtf(d * d - r * r);

	} else if (previous.nav_cmd != NAV_CMD_WAYPOINT) {
		mavlink_log_critical(_mavlink_log_pub,
				     "Mission rejected: unsupported landing approach entrance waypoint type. Only ORBIT_TO_ALT or WAYPOINT allowed.\t");
		events::send(17390995, kRejected,
			     "Mission rejected: unsupported landing approach entrance waypoint type. Only ORBIT_TO_ALT or WAYPOINT allowed");
		return false;
	}

	// The extra 0.1 degrees keeps a slope planned exactly at the limit from failing through
	// rounding. For 5 degrees the limit is tan(5.1°), about 0.089: over 400 m a height of 35 m
	// passes and 40 m is refused.
	const float max_slope = tanf(math::radians(_param_fw_lnd_ang + 0.1f));

	if (height / approach_distance > max_slope) {
		// Splits the angle into whole degrees and tenths for integer formatting: 4.5 becomes 45
		// and prints as 4.5.
		const int tenths = static_cast<int>(_param_fw_lnd_ang * 10.f);
		mavlink_log_critical(_mavlink_log_pub,
				     "Mission rejected: the landing glide slope is steeper than the vehicle setting of %d.%d degrees.\t",
				     tenths / 10, tenths % 10);
		mavlink_log_critical(_mavlink_log_pub,
				     "Reduce the glide slope, lower the entrance altitude %d meters, or increase the landing approach distance %d meters.\t",
				     static_cast<int>(approach_distance * max_slope), static_cast<int>(ceilf(height / max_slope)));
		events::send(21551397, kRejected,
			     "Mission rejected: the landing glide slope is steeper than the vehicle setting of {1:.1} degrees",
			     _param_fw_lnd_ang);
		events::send(28349477, kRejected,
			     "Reduce the glide slope, lower the entrance altitude {1:.0m_v}, or increase the landing approach distance {2:.0m}",
			     approach_distance * max_slope, ceilf(height / max_slope));
		return false;
	}

	_landing_valid = true;
	return true;
}

// Modes 1 to 3 ask for a takeoff, a landing, or both. Mode 4 asks for both or neither. With any
// other value, including the default 0, nothing is required.
bool FeasibilityChecker::checkTakeoffLandAvailable()
{
	const char *text = nullptr;
	uint32_t event_id = 0;

	switch (_param_mis_takeoff_land_req) {
	case 1:
		if (!_has_takeoff) {
			text = "Mission rejected: Takeoff waypoint required.";
			event_id = 22271714;
		}

		break;

	case 2:
		if (!_landing_valid) {
			text = "Mission rejected: Landing waypoint/pattern required.";
			event_id = 25237137;
		}

		break;

	case 3:
		if (!_has_takeoff || !_landing_valid) {
			text = "Mission rejected: Takeoff or Landing item missing.";
			event_id = 29001630;
		}

		break;

	case 4:
		if (_has_takeoff && !_landing_valid) {
			text = "Mission rejected: Add Landing item or remove Takeoff.";
			event_id = 19546926;

		} else if (!_has_takeoff && _landing_valid) {
			text = "Mission rejected: Add Takeoff item or remove Landing.";
			event_id = 33286782;
		}

		break;

	default:
		break;
	}

	if (text == nullptr) {
		return true;
	}

	mavlink_log_critical(_mavlink_log_pub, "%s\t", text);
	events::send(event_id, kRejected, text);
	return false;
}

#include "rtl.h"

#include "navigator.h"

#include <float.h>
#include <math.h>

#include <dataman/dataman.h>
#include <geo/geo.h>
#include <mathlib/math/Limits.hpp>
#include <matrix/math.hpp>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>

namespace
{
constexpr hrt_abstime kEstimateInterval = 1000000;     // us
constexpr hrt_abstime kPositionMaxAge = 10000000;      // us
constexpr hrt_abstime kWindMaxAge = 1000000;           // us
constexpr float kAbsentSpeed = 1000000.f;              // m/s, for a parameter that does not exist
constexpr float kNoLoiterDelay = 0.01f;                // s
constexpr float kMinDirectionDistance = 1e-5f;         // m

const char *const kOtherParamNames[] = {
	"MPC_Z_V_AUTO_UP", "MPC_Z_V_AUTO_DN", "MPC_LAND_SPEED", "FW_T_CLMB_R_SP", "FW_T_SINK_R_SP",
	"FW_AIRSPD_TRIM", "MPC_XY_CRUISE", "GND_SPEED_THR_SC",
};

int32_t whole_metres_up(float metres)
{
	return static_cast<int32_t>(ceilf(metres));
}
} // namespace

RTL::RTL(Navigator *navigator, ModuleParams *parent) :
	MissionBlock(navigator),
	ModuleParams(parent)
{
	static_assert(sizeof(kOtherParamNames) / sizeof(kOtherParamNames[0]) == OTHER_PARAM_COUNT, "one name each");

	for (int i = 0; i < OTHER_PARAM_COUNT; i++) {
		_other[i].handle = param_find(kOtherParamNames[i]);
	}

	read_other_params();
}

void RTL::updateParams()
{
	ModuleParams::updateParams();
	read_other_params();
}

void RTL::read_other_params()
{
	for (OtherParam &p : _other) {
		p.value = kAbsentSpeed;

		if (p.handle != PARAM_INVALID) {
			param_get(p.handle, &p.value);
		}
	}
}

bool RTL::vtol_in_fixed_wing() const
{
	const vehicle_status_s &status = *_navigator->get_vstatus();
	return status.is_vtol && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
}

void RTL::on_inactive()
{
	update_time_estimate(RTL_STATE_NONE);
}

void RTL::on_activation()
{
	_rtl_state = RTL_STATE_NONE;
	find_RTL_destination();

	switch (_destination.type) {
	case RTL_DESTINATION_MISSION_LANDING:
		mavlink_log_info(_navigator->get_mavlink_log_pub(), "RTL: landing at mission landing.\t");
		events::send(30782296, events::LogLevels(events::LogLevel::Info), "RTL: landing at mission landing");
		break;

	case RTL_DESTINATION_SAFE_POINT:
		mavlink_log_info(_navigator->get_mavlink_log_pub(), "RTL: landing at safe landing point.\t");
		events::send(32209690, events::LogLevels(events::LogLevel::Info), "RTL: landing at safe landing point");
		break;

	default:
		mavlink_log_info(_navigator->get_mavlink_log_pub(), "RTL: landing at home position.\t");
		events::send(27934633, events::LogLevels(events::LogLevel::Info), "RTL: landing at home position");
		break;
	}

	const float altitude = _navigator->get_global_position()->alt;

	if (_navigator->get_land_detected()->landed) {
		_rtl_state = RTL_STATE_LANDED;

	} else if (altitude < _destination.alt + _param_rtl_return_alt.get() || _rtl_alt_min) {
		_rtl_state = RTL_STATE_CLIMB;

	} else {
		_rtl_state = RTL_STATE_RETURN;
	}

	_navigator->reset_cruising_speed();
	_navigator->set_cruising_throttle(NAN);
	set_rtl_item();
}

void RTL::on_inactivation()
{
}

void RTL::on_active()
{
	if (_rtl_state != RTL_STATE_LANDED && is_mission_item_reached_or_completed()) {
		advance_rtl();
		set_rtl_item();
	}

	update_time_estimate(_rtl_state);
}

double RTL::flat_distance_squared(double lat, double lon) const
{
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const double dlat = lat - global.lat;
	const double dlon = matrix::wrap(lon - global.lon, -180., 180.) * cos(math::radians(global.lat));
	return dlat * dlat + dlon * dlon;
}

void RTL::find_safe_point(double &best)
{
	mission_stats_entry_s stats{};

	if (dm_read(DM_KEY_SAFE_POINTS, 0, &stats, sizeof(stats)) != static_cast<ssize_t>(sizeof(stats))) {
		return;   // no safe points stored
	}

	const home_position_s &home = *_navigator->get_home_position();
	const unsigned count = math::min(static_cast<unsigned>(stats.num_items), static_cast<unsigned>(DM_KEY_SAFE_POINTS_MAX));

	for (unsigned i = 1; i <= count; i++) {
		mission_safe_point_s point{};

		if (dm_read(DM_KEY_SAFE_POINTS, i, &point, sizeof(point)) != static_cast<ssize_t>(sizeof(point))) {
			TAV_ERR("dm_read failed");
			return;
		}

		const double distance = flat_distance_squared(point.lat, point.lon);

		if (distance >= best) {
			continue;
		}

		best = distance;
		_destination.type = RTL_DESTINATION_SAFE_POINT;
		_destination.safe_point_index = static_cast<uint8_t>(i);

		switch (point.frame) {
		case NAV_FRAME_GLOBAL:
			_destination.lat = point.lat;
			_destination.lon = point.lon;
			_destination.alt = point.alt;
			_destination.yaw = home.yaw;
			break;

		case NAV_FRAME_GLOBAL_RELATIVE_ALT:
			_destination.lat = point.lat;
			_destination.lon = point.lon;
			_destination.alt = home.alt + point.alt;
			_destination.yaw = home.yaw;
			break;

		default:
			// Kept where the destination was: a frame that cannot be read is no place to land.
			mavlink_log_critical(_navigator->get_mavlink_log_pub(), "RTL: unsupported MAV_FRAME\t");
			events::send<uint8_t>(26128688, events::LogLevels(events::LogLevel::Error),
					      "RTL: unsupported MAV_FRAME ({1})", point.frame);
			break;
		}
	}
}

void RTL::find_RTL_destination()
{
	const home_position_s &home = *_navigator->get_home_position();
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const vehicle_status_s &status = *_navigator->get_vstatus();
	Mission &mission = _navigator->mission();

	_destination.lat = home.lat;
	_destination.lon = home.lon;
	_destination.alt = home.alt;
	_destination.yaw = home.yaw;
	_destination.safe_point_index = 0;
	_destination.type = RTL_DESTINATION_HOME;

	double best = flat_distance_squared(home.lat, home.lon);
	const int32_t type = _param_rtl_type.get();

	if (type != RTL_TYPE_HOME_OR_RALLY && mission.get_land_start_available()) {
		const bool vtol_multicopter = status.is_vtol && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
		const double lat = vtol_multicopter ? mission.get_landing_lat() : mission.get_landing_start_lat();
		const double lon = vtol_multicopter ? mission.get_landing_lon() : mission.get_landing_start_lon();
		const float alt = vtol_multicopter ? mission.get_landing_alt() : mission.get_landing_start_alt();
		const double distance = flat_distance_squared(lat, lon);
		const bool mission_preferred = type != RTL_TYPE_CLOSEST
					       && (!vtol_multicopter || _navigator->on_mission_landing());

		if (mission_preferred || distance < best) {
			_destination.lat = lat;
			_destination.lon = lon;
			_destination.alt = alt;
			_destination.type = RTL_DESTINATION_MISSION_LANDING;
			best = distance;
		}
	}

	// The reversed mission return flies no safe point. Its return altitude
	// is still computed: the return flies home at it when there is no mission.
	if (type != RTL_TYPE_MISSION_LANDING_REVERSED) {
		find_safe_point(best);
	}

	if (_param_rtl_cone_half_angle_deg.get() > 0 && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
		_rtl_alt = calculate_return_alt_from_cone_half_angle(static_cast<float>(_param_rtl_cone_half_angle_deg.get()));

	} else {
		_rtl_alt = math::max(global.alt, _destination.alt + _param_rtl_return_alt.get());
	}
}

float RTL::calculate_return_alt_from_cone_half_angle(float cone_half_angle_deg) const
{
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const float distance = get_distance_to_next_waypoint(global.lat, global.lon, _destination.lat, _destination.lon);
	const float acceptance = _navigator->get_acceptance_radius();
	float altitude;

	if (distance <= acceptance) {
		altitude = _destination.alt + 2.f * distance;

	} else {
		altitude = _destination.alt + _param_rtl_return_alt.get();

		if (distance <= _param_rtl_min_dist.get()) {
			const float angle = math::radians(math::constrain(cone_half_angle_deg, 1.f, 89.f));
			altitude = math::min(altitude, _destination.alt + distance / tanf(angle));
		}

		altitude = math::max(altitude, _destination.alt + 2.f * acceptance);
	}

	return math::max(global.alt, altitude);
}

float RTL::loiter_altitude() const
{
	return math::min(_destination.alt + _param_rtl_descend_alt.get(), _rtl_alt);
}

float RTL::landing_loiter_radius() const
{
	return _destination.type == RTL_DESTINATION_MISSION_LANDING ? _navigator->mission().get_landing_loiter_rad()
	       : _param_rtl_loiter_rad.get();
}

// The heading of an item toward the destination: the bearing while `far`
// in the navigation heading mode, the destination's own heading, or the
// vehicle's current one.
float RTL::destination_heading_for(RTLHeadingMode mode, bool far) const
{
	const vehicle_global_position_s &global = *_navigator->get_global_position();

	switch (mode) {
	case RTL_NAVIGATION_HEADING:
		return far ? get_bearing_to_next_waypoint(global.lat, global.lon, _destination.lat, _destination.lon)
		       : _destination.yaw;

	case RTL_DESTINATION_HEADING:
		return _destination.yaw;

	default:
		return _navigator->get_local_position()->heading;
	}
}

void RTL::announce_altitude(const char *format, uint32_t event_id, float altitude)
{
	const int32_t alt = whole_metres_up(altitude);
	const int32_t above = whole_metres_up(altitude - _destination.alt);
	mavlink_log_info(_navigator->get_mavlink_log_pub(), format, static_cast<int>(alt), static_cast<int>(above));
	events::send<int32_t, int32_t>(event_id, events::LogLevels(events::LogLevel::Info), format, alt, above);
}

void RTL::set_rtl_item()
{
	_navigator->set_can_loiter_at_sp(false);

	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const float heading = _navigator->get_local_position()->heading;
	const RTLHeadingMode heading_mode = static_cast<RTLHeadingMode>(_param_rtl_hdg_md.get());
	const float distance = get_distance_to_next_waypoint(global.lat, global.lon, _destination.lat, _destination.lon);
	const bool far = distance > _param_rtl_min_dist.get();
	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	mission_item_s &item = _mission_item;

	if (_rtl_state != RTL_STATE_TRANSITION_TO_MC) {
		item.altitude_is_relative = false;
		item.origin = ORIGIN_ONBOARD;
		item.time_inside = 0.f;
		item.acceptance_radius = _navigator->get_acceptance_radius();
		item.autocontinue = true;
		item.force_heading = false;
		item.vtol_back_transition = false;
		item.loiter_exit_xtrack = false;
		item.land_precision = 0;
		item.lat = _destination.lat;
		item.lon = _destination.lon;
		item.loiter_radius = landing_loiter_radius();
	}

	switch (_rtl_state) {
	case RTL_STATE_CLIMB:
		item.nav_cmd = NAV_CMD_LOITER_TO_ALT;
		item.lat = global.lat;
		item.lon = global.lon;
		item.altitude = _rtl_alt;
		item.yaw = heading_mode == RTL_DESTINATION_HEADING ? _destination.yaw : heading;
		item.loiter_radius = _navigator->get_loiter_radius();
		announce_altitude("RTL: climb to %d m (%d m above destination)\t", 25988105, item.altitude);
		break;

	case RTL_STATE_RETURN:
		item.nav_cmd = _navigator->get_vstatus()->vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING
			       ? NAV_CMD_LOITER_TIME_LIMIT : NAV_CMD_WAYPOINT;
		item.altitude = _rtl_alt;
		item.yaw = heading_mode == RTL_CURRENT_HEADING ? (far ? heading : _destination.yaw)
			   : destination_heading_for(heading_mode, far);
		announce_altitude("RTL: return at %d m (%d m above destination)\t", 32911184, item.altitude);
		break;

	case RTL_STATE_DESCEND: {
			item.nav_cmd = NAV_CMD_LOITER_TO_ALT;
			item.altitude = loiter_altitude();
			const bool vtol_far = _navigator->get_vstatus()->is_vtol && distance > _navigator->get_acceptance_radius();
			item.yaw = vtol_far ? get_bearing_to_next_waypoint(global.lat, global.lon, _destination.lat, _destination.lon)
				   : (heading_mode == RTL_CURRENT_HEADING ? heading : _destination.yaw);
			triplet->previous.valid = false;
			announce_altitude("RTL: descend to %d m (%d m above destination)\t", 28905952, item.altitude);
			break;
		}

	case RTL_STATE_LOITER: {
			item.altitude = loiter_altitude();
			item.yaw = heading_mode == RTL_CURRENT_HEADING ? heading : _destination.yaw;
			const float delay = _param_rtl_land_delay.get();

			if (delay > FLT_EPSILON) {
				item.nav_cmd = NAV_CMD_LOITER_TIME_LIMIT;
				item.time_inside = delay;
				mavlink_log_info(_navigator->get_mavlink_log_pub(), "RTL: loiter %.1fs\t", static_cast<double>(delay));
				events::send<float>(28628825, events::LogLevels(events::LogLevel::Info), "RTL: loiter {1:.1}s", delay);

			} else {
				item.nav_cmd = NAV_CMD_LOITER_UNLIMITED;
				item.autocontinue = false;
				mavlink_log_info(_navigator->get_mavlink_log_pub(), "RTL: completed, loitering\t");
				events::send(33502559, events::LogLevels(events::LogLevel::Info), "RTL: completed, loitering");
			}

			_navigator->set_can_loiter_at_sp(true);
			break;
		}

	case RTL_STATE_TRANSITION_TO_MC:
		set_vtol_transition_item(&item, 3);   // to multicopter
		break;

	case RTL_MOVE_TO_LAND_HOVER_VTOL:
	case RTL_STATE_HEAD_TO_CENTER:
		item.nav_cmd = NAV_CMD_WAYPOINT;
		item.altitude = loiter_altitude();
		item.yaw = destination_heading_for(heading_mode, true);

		if (_rtl_state == RTL_STATE_HEAD_TO_CENTER) {
			item.vtol_back_transition = true;
			triplet->previous.valid = false;
		}

		break;

	case RTL_STATE_LAND:
		item.nav_cmd = NAV_CMD_LAND;
		item.altitude = _destination.alt;
		item.yaw = heading_mode == RTL_CURRENT_HEADING ? heading : _destination.yaw;
		item.land_precision = static_cast<uint16_t>(math::max(_param_rtl_pld_md.get(), int32_t(0)));
		mavlink_log_info(_navigator->get_mavlink_log_pub(), "RTL: land at destination\t");
		events::send(16962474, events::LogLevels(events::LogLevel::Info), "RTL: land at destination");
		break;

	case RTL_STATE_LANDED:
		set_idle_item(&item);
		_rtl_alt_min = false;
		break;

	default:
		return;
	}

	reset_mission_item_reached();

	if (!item_contains_position(item)) {
		issue_command(item);
	}

	mission_apply_limitation(item);

	if (mission_item_to_position_setpoint(item, &triplet->current)) {
		_navigator->set_position_setpoint_triplet_updated();
	}
}

void RTL::advance_rtl()
{
	const bool delay_loiter = fabsf(_param_rtl_land_delay.get()) > kNoLoiterDelay;

	switch (_rtl_state) {
	case RTL_STATE_CLIMB:
		_rtl_state = RTL_STATE_RETURN;
		break;

	case RTL_STATE_RETURN:
		_rtl_state = RTL_STATE_DESCEND;
		break;

	case RTL_STATE_DESCEND:
		if (delay_loiter) {
			_rtl_state = RTL_STATE_LOITER;
			break;
		}

		[[fallthrough]];   // no loiter

	case RTL_STATE_LOITER:
		_rtl_state = vtol_in_fixed_wing() ? RTL_STATE_HEAD_TO_CENTER : RTL_STATE_LAND;
		break;

	case RTL_STATE_HEAD_TO_CENTER:
		_rtl_state = RTL_STATE_TRANSITION_TO_MC;
		break;

	case RTL_STATE_TRANSITION_TO_MC:
		_rtl_state = RTL_MOVE_TO_LAND_HOVER_VTOL;
		break;

	case RTL_MOVE_TO_LAND_HOVER_VTOL:
		_rtl_state = RTL_STATE_LAND;
		break;

	case RTL_STATE_LAND:
		_rtl_state = RTL_STATE_LANDED;
		_navigator->mode_completed(vehicle_status_s::NAVIGATION_STATE_AUTO_RTL);
		break;

	default:
		break;
	}
}

float RTL::climb_rate() const
{
	switch (_navigator->get_vstatus()->vehicle_type) {
	case vehicle_status_s::VEHICLE_TYPE_ROTARY_WING: return _other[MPC_Z_V_AUTO_UP].value;

	case vehicle_status_s::VEHICLE_TYPE_FIXED_WING: return _other[FW_T_CLMB_R_SP].value;

	default: return kAbsentSpeed;
	}
}

float RTL::descend_rate() const
{
	switch (_navigator->get_vstatus()->vehicle_type) {
	case vehicle_status_s::VEHICLE_TYPE_ROTARY_WING: return _other[MPC_Z_V_AUTO_DN].value;

	case vehicle_status_s::VEHICLE_TYPE_FIXED_WING: return _other[FW_T_SINK_R_SP].value;

	default: return kAbsentSpeed;
	}
}

float RTL::cruise_speed() const
{
	switch (_navigator->get_vstatus()->vehicle_type) {
	case vehicle_status_s::VEHICLE_TYPE_ROTARY_WING: return _other[MPC_XY_CRUISE].value;

	case vehicle_status_s::VEHICLE_TYPE_FIXED_WING: return _other[FW_AIRSPD_TRIM].value;

	case vehicle_status_s::VEHICLE_TYPE_ROVER: return _other[GND_SPEED_THR_SC].value;

	default: return kAbsentSpeed;
	}
}

bool RTL::cruise_ground_speed(float &speed) const
{
	const float cruise = cruise_speed();

	if (_navigator->get_vstatus()->vehicle_type != vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
		speed = cruise;
		return cruise > 0.f;
	}

	matrix::Vector2f wind{};
	const wind_s &w = _wind_sub.get();

	if (w.timestamp != 0 && hrt_elapsed_time(&w.timestamp) < kWindMaxAge) {
		wind = matrix::Vector2f(w.windspeed_north, w.windspeed_east);
	}

	const vehicle_global_position_s &global = *_navigator->get_global_position();
	matrix::Vector2f to_destination{};
	get_vector_to_next_waypoint(global.lat, global.lon, _destination.lat, _destination.lon,
				    to_destination(0), to_destination(1));
	matrix::Vector2f u{};

	if (to_destination.norm() >= kMinDirectionDistance) {
		u = to_destination.normalized();
	}

	const float along = wind.dot(u);
	const matrix::Vector2f cross = wind - u * along;
	const float still_air = cruise * cruise - cross.norm_squared();

	// A cross wind stronger than the airspeed, or a head wind that stops the
	// vehicle: no speed over ground toward the destination to count on.
	if (!(still_air > 0.f)) {
		return false;
	}

	speed = sqrtf(still_air) + math::min(0.f, along);
	return speed > 0.f && isfinite(speed);
}

bool RTL::time_to_return(RTLState state, float &time_s)
{
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	const float climb = climb_rate();
	const float descend = descend_rate();
	const float land = _other[MPC_LAND_SPEED].value;
	float ground_speed = 0.f;

	if (!(climb > 0.f) || !(descend > 0.f) || !(land > 0.f) || !cruise_ground_speed(ground_speed)) {
		return false;
	}

	float t = 0.f;

	switch (state) {
	case RTL_STATE_NONE:
	case RTL_STATE_CLIMB:
		if (_rtl_alt - global.alt > FLT_EPSILON) {
			t += (_rtl_alt - global.alt) / climb;
		}

		[[fallthrough]];

	case RTL_STATE_RETURN:
		t += get_distance_to_next_waypoint(global.lat, global.lon, _destination.lat, _destination.lon) / ground_speed;

		[[fallthrough]];

	case RTL_STATE_DESCEND:
		if (state == RTL_STATE_DESCEND) {
			t += fabsf(global.alt - _mission_item.altitude) / descend;

		} else {
			t += fabsf(_rtl_alt - loiter_altitude()) / descend;
		}

		[[fallthrough]];

	case RTL_STATE_LOITER:
		t += _param_rtl_land_delay.get();

		[[fallthrough]];

	case RTL_STATE_HEAD_TO_CENTER:
	case RTL_STATE_TRANSITION_TO_MC:
	case RTL_MOVE_TO_LAND_HOVER_VTOL:
	case RTL_STATE_LAND: {
			const float start = state == RTL_STATE_LAND ? global.alt : loiter_altitude();

			if (start - _destination.alt > 0.f) {
				t += (start - _destination.alt) / land;
			}

			break;
		}

	default:
		break;
	}

	if (!isfinite(t)) {
		return false;
	}

	time_s = math::max(t, 0.f);
	return true;
}

void RTL::update_time_estimate(RTLState state)
{
	const hrt_abstime now = hrt_absolute_time();

	if (_destination_check_time != 0 && now - _destination_check_time <= kEstimateInterval) {
		return;
	}

	_destination_check_time = now;
	_wind_sub.update();

	rtl_time_estimate_s estimate{};
	const home_position_s &home = *_navigator->get_home_position();
	const vehicle_global_position_s &global = *_navigator->get_global_position();

	if (home.valid_alt && home.valid_hpos && global.timestamp != 0 && now - global.timestamp < kPositionMaxAge) {
		find_RTL_destination();
		float time_s = 0.f;

		if (time_to_return(state, time_s)) {
			estimate.time_estimate = time_s;
			estimate.safe_time_estimate = time_s * _param_rtl_time_factor.get()
						      + static_cast<float>(_param_rtl_time_margin.get());
			estimate.valid = true;
		}
	}

	estimate.timestamp = now;
	_rtl_time_estimate_pub.publish(estimate);
}

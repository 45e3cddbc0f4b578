/*
 * Runs the navigator task: wait for position, vehicle status or mission, then do one cycle(). A
 * cycle copies the inputs first, handles commands and checks the geofence, then turns the
 * navigation state into one mode pointer or null. When that pointer changes, old setpoints are
 * dropped unless a loiter can go on with them; then the modes run, with the chosen one marked
 * active, and flagged results are published. The previous mode stays in _navigation_mode until
 * selection is done, because the return logic and the change test both read it.
 */
#include "navigator.h"

#include <errno.h>
#include <float.h>
#include <inttypes.h>
#include <math.h>
#include <new>
#include <string.h>
#include <unistd.h>

#include <geo/geo.h>
#include <mathlib/math/Limits.hpp>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>
#include <tav_platform_common/posix.h>
#include <tav_platform_common/tasks.h>

namespace
{
constexpr const char *GEOFENCE_FILENAME = "/fs/microsd/etc/geofence.txt";
constexpr int TASK_PRIORITY = 105;
constexpr int TASK_STACK = 1952;
// Limits wake-ups by position to 20 per second (1000 / 50). A vehicle status or mission update can
// still wake the loop earlier.
constexpr unsigned LOCAL_POSITION_INTERVAL_MS = 50;
constexpr int POLL_TIMEOUT_MS = 1000;
constexpr useconds_t POLL_ERROR_SLEEP_US = 10000;
constexpr hrt_abstime GEOFENCE_CHECK_INTERVAL_US = 200000;
constexpr uint8_t CAMERA_COMPONENT_ID = 100;
} // namespace

Navigator::Navigator() :
	ModuleParams(nullptr),
	_geofence(this),
	_mission(this, this),
	_loiter(this),
	_takeoff(this),
	_vtol_takeoff(this),
	_land(this),
	_precland(this),
	_rtl(this, this),
	_loop_perf(perf_alloc(PC_ELAPSED, "navigator"))
{
	// These three are plain handles because tav_poll() waits on them; the destructor has to
	// unsubscribe each one.
	_local_pos_sub = orb_subscribe(ORB_ID(vehicle_local_position));
	_mission_sub = orb_subscribe(ORB_ID(mission));
	_vstatus_sub = orb_subscribe(ORB_ID(vehicle_status));

	_navigation_mode_array[0] = &_mission;
	_navigation_mode_array[1] = &_loiter;
	_navigation_mode_array[2] = &_rtl;
	_navigation_mode_array[3] = &_takeoff;
	_navigation_mode_array[4] = &_land;
	_navigation_mode_array[5] = &_precland;
	_navigation_mode_array[6] = &_vtol_takeoff;

	// Runs after the array is filled and skips the unused last slot, which is null.
	for (NavigatorMode *mode : _navigation_mode_array) {
		if (mode != nullptr) {
			mode->initialize();
		}
	}

	// Looked up by name once, here, so that params_update() needs only the handles.
	_handle_back_trans_dec_mss = param_find("VT_B_DEC_MSS");
	_handle_mpc_jerk_auto = param_find("MPC_JERK_AUTO");
	_handle_mpc_acc_hor = param_find("MPC_ACC_HOR");

	_mission.set_payload_deployment_timeout(_param_mis_payload_delivery_timeout.get());
	// Gives the triplet NAN positions and the idle type before any mode runs, and flags it, so the
	// first cycle has a defined triplet to publish.
	reset_triplets();
}

Navigator::~Navigator()
{
	orb_unsubscribe(_local_pos_sub);
	orb_unsubscribe(_mission_sub);
	orb_unsubscribe(_vstatus_sub);
	perf_free(_loop_perf);
}

// Refreshes the navigator's own parameters first, then the foreign ones. The payload timeout has
// to be handed on explicitly, as the mission holds its own copy set through a call.
void Navigator::params_update()
{
	updateParams();

	if (_handle_back_trans_dec_mss != PARAM_INVALID) {
		param_get(_handle_back_trans_dec_mss, &_param_back_trans_dec_mss);
	}

	if (_handle_mpc_jerk_auto != PARAM_INVALID) {
		param_get(_handle_mpc_jerk_auto, &_param_mpc_jerk_auto);
	}

	if (_handle_mpc_acc_hor != PARAM_INVALID) {
		param_get(_handle_mpc_acc_hor, &_param_mpc_acc_hor);
	}

	_mission.set_payload_deployment_timeout(_param_mis_payload_delivery_timeout.get());
}

void Navigator::run()
{
	// A missing file is normal and leaves the fence as it is. Loading before the loop starts means
	// the first breach check already sees the stored fence.
	if (tav_access(GEOFENCE_FILENAME, F_OK) == 0) {
		TAV_INFO("Loading geofence from %s", GEOFENCE_FILENAME);
		_geofence.loadFromFile(GEOFENCE_FILENAME);
	}

	params_update();

	tav_pollfd_struct_t fds[3] {};
	fds[0].fd = _local_pos_sub;
	fds[0].events = TAV_POLLIN;
	fds[1].fd = _vstatus_sub;
	fds[1].events = TAV_POLLIN;
	fds[2].fd = _mission_sub;
	fds[2].events = TAV_POLLIN;
	orb_set_interval(_local_pos_sub, LOCAL_POSITION_INTERVAL_MS);

	while (!should_exit()) {
		// A timeout returns 0 and still runs a cycle, so commands, parameters and the other
		// unpolled topics are served about once a second even when the three polled ones are
		// silent.
		const int ret = tav_poll(fds, 3, POLL_TIMEOUT_MS);

		// The pause keeps a lasting poll error from using up the processor and flooding the log.
		if (ret < 0) {
			TAV_ERR("poll error %d, %d", ret, errno);
			usleep(POLL_ERROR_SLEEP_US);
			continue;
		}

		cycle();
	}
}

void Navigator::update_inputs()
{
	bool updated = false;

	if (orb_check(_local_pos_sub, &updated) == 0 && updated) {
		orb_copy(ORB_ID(vehicle_local_position), _local_pos_sub, &_local_pos);
	}

	if (orb_check(_vstatus_sub, &updated) == 0 && updated) {
		orb_copy(ORB_ID(vehicle_status), _vstatus_sub, &_vstatus);
	}

	// The content is not needed here, but the handle is polled: without the copy it would stay
	// ready, and tav_poll() would return at once in every pass.
	if (orb_check(_mission_sub, &updated) == 0 && updated) {
		mission_s mission{};   // read only to clear the update
		orb_copy(ORB_ID(mission), _mission_sub, &mission);
	}

	// The update stands first in the condition on purpose: the position is then copied whatever
	// the fence source is, and only the flag depends on the source. The same holds for the global
	// position below.
	if (_gps_pos_sub.update(&_gps_pos) && _geofence.getSource() == Geofence::GF_SOURCE_GPS) {
		_have_geofence_position_data = true;
	}

	if (_global_pos_sub.update(&_global_pos) && _geofence.getSource() == Geofence::GF_SOURCE_GLOBALPOS) {
		_have_geofence_position_data = true;
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s update{};
		_parameter_update_sub.copy(&update);
		params_update();
	}

	_land_detected_sub.update(&_land_detected);
	_position_controller_status_sub.update();
	_home_pos_sub.update(&_home_pos);
}

// The order matters: inputs before everything that reads them, selection before the modes run,
// publication after the modes have written their results.
void Navigator::cycle()
{
	perf_begin(_loop_perf);

	update_inputs();
	handle_commands();
	check_traffic();
	geofence_breach_check(_have_geofence_position_data);

	NavigatorMode *new_mode = select_mode();

	// Leaving the return state ends the return, so the next one announces itself and decides on
	// its landing afresh.
	if (_vstatus.nav_state != vehicle_status_s::NAVIGATION_STATE_AUTO_RTL) {
		_rtl_activated = false;
		_rtl.set_return_state(RTL::RTL_STATE_NONE);
	}

	// Overrides the selection: disarmed, no mode is active whatever the navigation state says.
	if (_vstatus.arming_state != vehicle_status_s::ARMING_STATE_ARMED) {
		new_mode = nullptr;
	}

	// A mode that runs may publish an invalid triplet again once it stops.
	if (new_mode != nullptr) {
		_pos_sp_triplet_published_invalid_once = false;
	}

	if (new_mode != _navigation_mode) {
		const position_setpoint_s &current = _pos_sp_triplet.current;
		// Going to loiter keeps the setpoints after a takeoff, or when a valid loiter point is
		// already being flown, so the vehicle holds that point. Any other change starts from
		// cleared setpoints.
		const bool keep_loiter = new_mode == &_loiter
					 && (_navigation_mode == &_takeoff
					     || (current.valid && current.type == position_setpoint_s::SETPOINT_TYPE_LOITER));

		if (!keep_loiter) {
			reset_triplets();
		}

		// Descend has no mode here, so the navigator itself asks for hover. Being inside the mode
		// change, the command goes out once on entry and is not repeated each cycle.
		if (_vstatus.nav_state == vehicle_status_s::NAVIGATION_STATE_DESCEND && _vstatus.is_vtol
		    && _vstatus.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING && force_vtol()) {
			vehicle_command_s cmd{};
			cmd.command = vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION;
			cmd.param1 = 3.f;   // to multicopter
			publish_vehicle_cmd(&cmd);
			mavlink_log_info(&_mavlink_log_pub, "Transition to hover mode and descend.\t");
			events::send(30721881, events::LogLevels(events::LogLevel::Critical), "Transition to hover mode and descend");
		}
	}

	_navigation_mode = new_mode;

	// Inactive modes are called as well, with false, so that each one learns that it is not or no
	// longer active.
	for (NavigatorMode *mode : _navigation_mode_array) {
		if (mode != nullptr) {
			mode->run(mode == _navigation_mode);
		}
	}

	// With no mode to fill the triplet, one cleared triplet tells its readers that the old
	// setpoints no longer hold. reset_triplets() raises the flag that is tested just below.
	if (_navigation_mode == nullptr && !_pos_sp_triplet_published_invalid_once) {
		_pos_sp_triplet_published_invalid_once = true;
		reset_triplets();
	}

	if (_pos_sp_triplet_updated) {
		publish_position_setpoint_triplet();
	}

	if (_mission_result_updated) {
		publish_mission_result();
	}

	perf_end(_loop_perf);
}

NavigatorMode *Navigator::select_mode()
{
	switch (_vstatus.nav_state) {
	case vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION:
		// Takes back the reverse or fast-forward execution that an earlier return may have set.
		_mission.set_execution_mode(mission_result_s::MISSION_EXECUTION_MODE_NORMAL);
		return &_mission;

	case vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER:
		return &_loiter;

	case vehicle_status_s::NAVIGATION_STATE_AUTO_RTL:
		return select_return_mode();

	case vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF:
		return &_takeoff;

	case vehicle_status_s::NAVIGATION_STATE_AUTO_LAND:
		return &_land;

	case vehicle_status_s::NAVIGATION_STATE_AUTO_PRECLAND:
		_precland.set_mode(PrecLandMode::Required);
		return &_precland;

	case vehicle_status_s::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF:
		return &_vtol_takeoff;

	default:
		_can_loiter_at_sp = false;
		return nullptr;
	}
}

// Sends the same notice twice, as MAVLink log text and as an event.
void Navigator::announce_return(const char *text, uint32_t event_id, const char *event_text)
{
	mavlink_log_info(&_mavlink_log_pub, "%s\t", text);
	events::send(event_id, events::LogLevels(events::LogLevel::Info), event_text);
}

// The return state flies the return mode or the mission (in reverse, or on
// to its landing), by the return type.
NavigatorMode *Navigator::select_return_mode()
{
	// True in the first cycle of a return only, since _rtl_activated is set at the end of this
	// method.
	const bool first = !_rtl_activated;
	const bool landed = _land_detected.landed;
	NavigatorMode *mode = &_rtl;

	switch (_rtl.get_rtl_type()) {
	case RTL::RTL_TYPE_MISSION_LANDING_REVERSED:
		// With no landing in the mission, or on the ground, the execution mode is set to reverse;
		// otherwise the else branch flies on forward to the mission landing.
		if (!_mission.get_land_start_available() || landed) {
			_mission.set_execution_mode(mission_result_s::MISSION_EXECUTION_MODE_REVERSE);

			// The return mode is taken when no mode was active, when there is no mission, when
			// landed, or when it is flying already and the mission is unchanged. A changed mission
			// therefore moves a running return over to the mission.
			if (_navigation_mode == nullptr || (_navigation_mode == &_rtl && !_mission.get_mission_changed())
			    || _mission.get_mission_type() == Mission::MISSION_TYPE_NONE || landed) {
				mode = &_rtl;

				if (first) {
					announce_return("RTL Mission activated, fly to home", 16901588, "RTL Mission activated, fly to home");
				}

			} else {
				// The closest item is chosen only on entering the mission. Repeating it while the
				// mission flies would overwrite the progress made.
				if (_navigation_mode != &_mission && (first || _mission.get_mission_waypoints_changed())) {
					_mission.set_closest_item_as_current();
				}

				mode = &_mission;

				if (first) {
					announce_return("RTL Mission activated, fly mission in reverse", 25493408,
							"RTL Mission activated, fly mission in reverse");
				}
			}

		} else {
			_mission.set_execution_mode(mission_result_s::MISSION_EXECUTION_MODE_FAST_FORWARD);

			if (_navigation_mode != &_mission) {
				// Without an earlier mode the mission goes straight to its landing; otherwise it
				// joins at the closest item and flies on from there. Once the mission is active,
				// neither call is repeated.
				if (_navigation_mode == nullptr) {
					_mission.land_start();

				} else {
					_mission.set_closest_item_as_current();
				}
			}

			mode = &_mission;

			if (first) {
				announce_return("RTL Mission activated, continue mission", 23613178, "RTL Mission activated, continue mission");
			}
		}

		break;

	case RTL::RTL_TYPE_MISSION_LANDING:
	case RTL::RTL_TYPE_CLOSEST:
		if (first) {
			_shouldEngageMissionForLanding = _rtl.get_destination_type() == RTL::RTL_DESTINATION_MISSION_LANDING
							 && _vstatus.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
		}

		// The return mode flies the climb first and hands over to the mission once its state is
		// past RTL_STATE_CLIMB, which relies on the order of those values. A vehicle already on
		// the mission landing skips the climb and carries on.
		if (_shouldEngageMissionForLanding && (on_mission_landing() || _rtl.get_rtl_state() > RTL::RTL_STATE_CLIMB)) {
			if (first) {
				announce_return("RTL to Mission landing, continue landing", 33495592,
						"RTL to Mission landing, continue landing");
			}

			// Jumps to the landing only at the handover; doing it in each cycle would restart the
			// landing again and again.
			if (_navigation_mode != &_mission) {
				_mission.land_start();
			}

			_mission.set_execution_mode(mission_result_s::MISSION_EXECUTION_MODE_FAST_FORWARD);
			mode = &_mission;

		} else {
			mode = &_rtl;
		}

		break;

	default:
		if (first) {
			announce_return("RTL HOME activated", 18121339, "RTL activated");
		}

		mode = &_rtl;
		break;
	}

	_rtl_activated = true;
	return mode;
}

void Navigator::handle_commands()
{
	vehicle_command_s cmd{};

	// At most eight commands are taken; what remains is left for the next cycle.
	for (unsigned i = 0; i < MAX_COMMANDS_PER_CYCLE && _vehicle_command_sub.updated(); i++) {
		const uint32_t last_generation = _vehicle_command_sub.get_last_generation();

		if (!_vehicle_command_sub.update(&cmd)) {
			break;
		}

		// Each message raises the generation by one. From 7 the next must be 8; a 9 means one
		// command was overwritten before it was read. The one that was read is still handled.
		if (_vehicle_command_sub.get_last_generation() != last_generation + 1) {
			TAV_ERR("vehicle_command lost, generation %u -> %u", static_cast<unsigned>(last_generation),
				static_cast<unsigned>(_vehicle_command_sub.get_last_generation()));
		}

		handle_vehicle_command(cmd);
	}
}

// Carrying out the commands that concern automatic flight is not built yet.
// The ones the navigator answers itself are answered unsupported, the others
// (answered by the commander) are logged, so that none is dropped unseen.
void Navigator::handle_vehicle_command(const vehicle_command_s &cmd)
{
	switch (cmd.command) {
	case vehicle_command_s::VEHICLE_CMD_DO_LAND_START:
	case vehicle_command_s::VEHICLE_CMD_DO_GO_AROUND:
	case vehicle_command_s::VEHICLE_CMD_NAV_ROI:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_LOCATION:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_WPNEXT_OFFSET:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_NONE:
	case vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED:
		TAV_WARN("command %" PRIu32 " not supported yet", cmd.command);
		publish_vehicle_command_ack(cmd, vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED);
		break;

	case vehicle_command_s::VEHICLE_CMD_DO_REPOSITION:
	case vehicle_command_s::VEHICLE_CMD_DO_CHANGE_ALTITUDE:
	case vehicle_command_s::VEHICLE_CMD_DO_ORBIT:
	case vehicle_command_s::VEHICLE_CMD_NAV_TAKEOFF:
	case vehicle_command_s::VEHICLE_CMD_NAV_VTOL_TAKEOFF:
	case vehicle_command_s::VEHICLE_CMD_MISSION_START:
		TAV_WARN("command %" PRIu32 " not carried out: not supported yet", cmd.command);
		break;

	default:
		break;
	}
}

// Traffic reports are not checked for conflicts yet: the first one says so.
void Navigator::check_traffic()
{
	transponder_report_s report{};

	if (_traffic_sub.update(&report) && !_traffic_not_checked_sent) {
		TAV_WARN("traffic reports are not checked for conflicts yet");
		_traffic_not_checked_sent = true;
	}
}

// Works on the latest position at most every 0.2 s and publishes a result for each completed
// check, breached or not.
void Navigator::geofence_breach_check(bool &have_geofence_position_data)
{
	const hrt_abstime now = hrt_absolute_time();

	// The interval must be exceeded, not just reached: with cycles exactly 50 ms apart, a check at
	// 0 ms is followed by one at 250 ms. Returning here keeps the position flag, so the check is
	// made up for later without a new position.
	if (!have_geofence_position_data || _geofence.getGeofenceAction() == geofence_result_s::GF_ACTION_NONE
	    || now - _last_geofence_check <= GEOFENCE_CHECK_INTERVAL_US) {
		return;
	}

	// All three limits are tested even if the first one fails, because the reason reported below
	// depends on which of them are exceeded.
	const bool dist_to_home_exceeded = !_geofence.isCloserThanMaxDistToHome(_global_pos.lat, _global_pos.lon,
					   _global_pos.alt);
	const bool max_altitude_exceeded = !_geofence.isBelowMaxAltitude(_global_pos.alt);
	const bool fence_violation = !_geofence.isInsidePolygonOrCircle(_global_pos.lat, _global_pos.lon, _global_pos.alt);

	_last_geofence_check = now;
	have_geofence_position_data = false;

	_geofence_result.timestamp = now;
	_geofence_result.primary_geofence_action = static_cast<uint8_t>(_geofence.getGeofenceAction());
	_geofence_result.home_required = _geofence.isHomeRequired();

	// Only the breach monitor debounces (GF_COUNT): commands and missions
	// test the fence directly.
	const bool breached = _geofence.confirmBreach(dist_to_home_exceeded || max_altitude_exceeded || fence_violation);

	if (!breached) {
		// The reason of the last breach stays in the message, so it means something only while
		// primary_geofence_breached is true.
		_geofence_result.primary_geofence_breached = false;
		_geofence_violation_warning_sent = false;

	} else {
		_geofence_result.primary_geofence_breached = true;
		// One reason is reported, in the order fence, altitude, distance: too high and too far at
		// once is reported as maximum altitude.
		_geofence_result.geofence_violation_reason = fence_violation ? geofence_result_s::GF_VIOLATION_REASON_FENCE
				: (max_altitude_exceeded ? geofence_result_s::GF_VIOLATION_REASON_MAX_ALT
				   : geofence_result_s::GF_VIOLATION_REASON_DIST_TO_HOME);

		if (!_geofence_violation_warning_sent && _vstatus.arming_state == vehicle_status_s::ARMING_STATE_ARMED) {
			_geofence_violation_warning_sent = true;
		}
	}

	_geofence_result_pub.publish(_geofence_result);
}

// Anything not above zero comes back as -1, so callers have a single value to test for "no
// override".
float Navigator::get_cruising_speed() const
{
	const float speed = _vstatus.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING
			    ? _mission_cruising_speed_mc : _mission_cruising_speed_fw;
	return speed > 0.f ? speed : -1.f;
}

void Navigator::set_cruising_speed(float speed)
{
	if (_vstatus.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
		_mission_cruising_speed_mc = speed;

	} else {
		_mission_cruising_speed_fw = speed;
	}
}

void Navigator::reset_cruising_speed()
{
	_mission_cruising_speed_mc = -1.f;
	_mission_cruising_speed_fw = -1.f;
}

float Navigator::get_cruising_throttle() const
{
	// A comparison with NAN is false, so an unset throttle ends up as NAN just as zero does.
	return _mission_throttle > FLT_EPSILON ? _mission_throttle : NAN;
}

// The controller can widen the radius but not narrow it: with a parameter of 10 m, a reported 25 m
// gives 25 and a reported 5 m gives 10. Multicopters use the parameter alone. A timestamp of 0
// means no report has come in yet.
float Navigator::get_acceptance_radius() const
{
	float radius = _param_nav_acc_rad.get();
	const position_controller_status_s &status = _position_controller_status_sub.get();

	if (_vstatus.vehicle_type != vehicle_status_s::VEHICLE_TYPE_ROTARY_WING && status.timestamp != 0
	    && isfinite(status.acceptance_radius) && status.acceptance_radius >= radius) {
		radius = status.acceptance_radius;
	}

	return radius;
}

float Navigator::get_altitude_acceptance_radius() const
{
	if (_vstatus.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
		const position_setpoint_s &next = _pos_sp_triplet.next;

		// Before a fixed-wing landing the separate landing tolerance applies. It does not if the
		// VTOL is going to land as multicopter.
		if (!force_vtol() && next.valid && next.type == position_setpoint_s::SETPOINT_TYPE_LAND) {
			return _param_nav_fw_altl_rad.get();
		}

		return _param_nav_fw_alt_rad.get();
	}

	// A rover cannot change its altitude, so any altitude is accepted.
	if (_vstatus.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROVER) {
		return INFINITY;
	}

	float radius = _param_nav_mc_alt_rad.get();
	const position_controller_status_s &status = _position_controller_status_sub.get();

	// Only a report newer than the published triplet counts, and only to widen the tolerance: 0.8
	// m from the parameter and 2 m reported give 2 m.
	if (status.timestamp > _pos_sp_triplet.timestamp && status.altitude_acceptance > radius) {
		radius = status.altitude_acceptance;
	}

	return radius;
}

// Returns the item's heading, or the controller's non-finite value, so the caller can tell from
// isfinite() whether a heading has to be reached.
float Navigator::get_yaw_acceptance(float mission_item_yaw) const
{
	const position_controller_status_s &status = _position_controller_status_sub.get();

	// A controller that does not control the heading accepts any.
	if (status.timestamp > _pos_sp_triplet.timestamp && !isfinite(status.yaw_acceptance)) {
		return status.yaw_acceptance;
	}

	return mission_item_yaw;
}

float Navigator::get_yaw_threshold() const
{
	// The parameter is in degrees: 12 degrees give about 0.209 rad.
	return math::radians(_param_mis_yaw_err.get());
}

// False for a VTOL that already hovers, since it needs no transition.
bool Navigator::force_vtol() const
{
	return _vstatus.is_vtol
	       && (_vstatus.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING || _vstatus.in_transition_to_fw)
	       && _param_nav_force_vt.get();
}

bool Navigator::abort_landing()
{
	const position_setpoint_s &current = _pos_sp_triplet.current;

	if (!current.valid || current.type != position_setpoint_s::SETPOINT_TYPE_LAND) {
		return false;
	}

	position_controller_landing_status_s status{};

	// Reading uses the report up, so one abort report gives true once; later calls return false
	// until another report arrives.
	if (!_pos_ctrl_landing_status_sub.update(&status)) {
		return false;
	}

	// A report older than the triplet may belong to an earlier landing and must not abort this
	// one.
	return status.timestamp > _pos_sp_triplet.timestamp && status.abort_status != 0;
}

// The velocity is north (vx) and east (vy), so vx = 0 and vy = 2 give a course of pi/2, due east.
// The distance grows with the square of the speed: 6 m/s and 3 m/s² give 6 * (6 * 0.5 / 3 + 0.6) =
// 9.6 m. At standstill it is 0 and the point is the present position.
void Navigator::calculate_breaking_stop(double &lat, double &lon, float &yaw) const
{
	const float course = atan2f(_local_pos.vy, _local_pos.vx);
	const float speed = sqrtf(_local_pos.vx * _local_pos.vx + _local_pos.vy * _local_pos.vy);
	const float distance = speed * (speed * 0.5f / _param_mpc_acc_hor
					+ (0.6f * _param_mpc_jerk_auto) / _param_mpc_jerk_auto);
	waypoint_from_heading_and_distance(_global_pos.lat, _global_pos.lon, course, distance, lat, lon);
	yaw = _local_pos.heading;
}

// The zeroed struct would hold latitude and longitude 0, a real place, so both become NAN. The
// speed and throttle overrides in force are carried into the new setpoint, which stays invalid
// until a mode fills it.
void Navigator::reset_position_setpoint(position_setpoint_s &sp) const
{
	sp = position_setpoint_s{};
	sp.timestamp = hrt_absolute_time();
	sp.lat = NAN;
	sp.lon = NAN;
	sp.loiter_radius = _param_nav_loiter_rad.get();
	sp.acceptance_radius = _param_nav_acc_rad.get();
	sp.cruising_speed = get_cruising_speed();
	sp.cruising_throttle = get_cruising_throttle();
	sp.valid = false;
	sp.type = position_setpoint_s::SETPOINT_TYPE_IDLE;
}

void Navigator::reset_triplets()
{
	reset_position_setpoint(_pos_sp_triplet.previous);
	reset_position_setpoint(_pos_sp_triplet.current);
	reset_position_setpoint(_pos_sp_triplet.next);
	_pos_sp_triplet_updated = true;
}

// Changes the caller's struct: sender, target and time are overwritten, and a command may be
// rewritten. Commands go to the vehicle itself unless the switch below sends them to the camera,
// so the target must be set before the switch.
void Navigator::publish_vehicle_cmd(vehicle_command_s *vcmd)
{
	vcmd->timestamp = hrt_absolute_time();
	vcmd->source_system = _vstatus.system_id;
	vcmd->target_system = _vstatus.system_id;
	vcmd->source_component = _vstatus.component_id;
	vcmd->target_component = _vstatus.component_id;
	vcmd->confirmation = 0;
	vcmd->from_external = false;

	switch (vcmd->command) {
	case vehicle_command_s::VEHICLE_CMD_IMAGE_START_CAPTURE:
		// param3 is a float and is rounded before the comparison. Every parameter is rewritten,
		// because the trigger command gives them other meanings and old values would be misread.
		if (static_cast<int>(roundf(vcmd->param3)) == 1) {
			// One image: a camera trigger.
			vcmd->command = vehicle_command_s::VEHICLE_CMD_DO_DIGICAM_CONTROL;
			vcmd->param1 = 0.f;
			vcmd->param2 = 0.f;
			vcmd->param3 = 0.f;
			vcmd->param4 = 0.f;
			vcmd->param5 = 1.;
			vcmd->param6 = 0.;
			vcmd->param7 = 0.f;

		} else {
			_is_capturing_images = true;
		}

		vcmd->target_component = CAMERA_COMPONENT_ID;
		break;

	case vehicle_command_s::VEHICLE_CMD_IMAGE_STOP_CAPTURE:
		_is_capturing_images = false;
		vcmd->target_component = CAMERA_COMPONENT_ID;
		break;

	case vehicle_command_s::VEHICLE_CMD_VIDEO_START_CAPTURE:
	case vehicle_command_s::VEHICLE_CMD_VIDEO_STOP_CAPTURE:
		vcmd->target_component = CAMERA_COMPONENT_ID;
		break;

	default:
		break;
	}

	_vehicle_cmd_pub.publish(*vcmd);
}

// The answer goes back to the sender: the source of the command becomes the target of the
// acknowledgement.
void Navigator::publish_vehicle_command_ack(const vehicle_command_s &cmd, uint8_t result)
{
	vehicle_command_ack_s ack{};
	ack.timestamp = hrt_absolute_time();
	ack.command = cmd.command;
	ack.result = result;
	ack.result_param1 = 0;
	ack.result_param2 = 0;
	ack.target_system = cmd.source_system;
	ack.target_component = cmd.source_component;
	ack.from_external = false;
	_vehicle_cmd_ack_pub.publish(ack);
}

// Names this system and component as the one in control; -1 in the other two parameters is the
// same when control is released.
void Navigator::acquire_gimbal_control()
{
	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_CONFIGURE;
	cmd.param1 = _vstatus.system_id;
	cmd.param2 = _vstatus.component_id;
	cmd.param3 = -1.f;
	cmd.param4 = -1.f;
	publish_vehicle_cmd(&cmd);
}

void Navigator::release_gimbal_control()
{
	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_CONFIGURE;
	cmd.param1 = -3.f;
	cmd.param2 = -3.f;
	cmd.param3 = -1.f;
	cmd.param4 = -1.f;
	publish_vehicle_cmd(&cmd);
}

// Does nothing unless a capture was started through publish_vehicle_cmd(). That method also clears
// the flag, so a second call sends nothing.
void Navigator::stop_capturing_images()
{
	if (_is_capturing_images) {
		vehicle_command_s cmd{};
		cmd.command = vehicle_command_s::VEHICLE_CMD_IMAGE_STOP_CAPTURE;
		publish_vehicle_cmd(&cmd);
	}
}

void Navigator::mode_completed(uint8_t nav_state, uint8_t result)
{
	mode_completed_s completed{};
	completed.timestamp = hrt_absolute_time();
	completed.result = result;
	completed.nav_state = nav_state;
	_mode_completed_pub.publish(completed);
}

// The failure flag in the mission result serves as the memory: while it is set, from this or
// another cause, no further message or event is sent.
void Navigator::set_mission_failure_heading_timeout()
{
	if (_mission_result.failure) {
		return;
	}

	_mission_result.failure = true;
	_mission_result_updated = true;
	mavlink_log_critical(&_mavlink_log_pub, "unable to reach heading within timeout\t");
	events::send(17487895, events::LogLevels(events::LogLevel::Critical),
		     "Mission failure: unable to reach heading within timeout");
}

// The fence can forbid a position only if its action goes beyond a warning. A position without
// finite coordinates cannot be tested and is allowed.
bool Navigator::geofence_allows_position(const vehicle_global_position_s &pos)
{
	if (_geofence.getGeofenceAction() != geofence_result_s::GF_ACTION_NONE
	    && _geofence.getGeofenceAction() != geofence_result_s::GF_ACTION_WARN
	    && isfinite(pos.lat) && isfinite(pos.lon)) {
		return _geofence.check(pos, _gps_pos);
	}

	return true;
}

// Reads the mode of the previous cycle when called during selection, which is what
// select_return_mode() needs to see a landing in progress.
bool Navigator::on_mission_landing()
{
	return _navigation_mode == &_mission && _mission.landing();
}

// The time is taken at each publication, even for unchanged setpoints, so controller feedback has
// to be newer than this moment to count as current.
void Navigator::publish_position_setpoint_triplet()
{
	_pos_sp_triplet.timestamp = hrt_absolute_time();
	_pos_sp_triplet_pub.publish(_pos_sp_triplet);
	_pos_sp_triplet_updated = false;
}

void Navigator::publish_mission_result()
{
	_mission_result.timestamp = hrt_absolute_time();
	_mission_result_pub.publish(_mission_result);
	// These fields describe an event and are cleared after sending, so a jump is reported once.
	// The rest of the result, such as the failure flag, stays for the next publication.
	_mission_result.item_do_jump_changed = false;
	_mission_result.item_changed_index = 0;
	_mission_result.item_do_jump_remaining = 0;
	_mission_result_updated = false;
}

void Navigator::load_fence_from_file(const char *filename)
{
	_geofence.loadFromFile(filename);
}

// The traffic simulation has no effect; the verb is kept for the operator.
void Navigator::run_fake_traffic()
{
	TAV_INFO("fake traffic has no effect");
}

int Navigator::print_status()
{
	TAV_INFO("Running");
	_geofence.printStatus();
	perf_print_counter(_loop_perf);
	return 0;
}

int Navigator::task_spawn(int argc, char *argv[])
{
	(void)argc;
	_task_id = tav_task_spawn_cmd("navigator", SCHED_DEFAULT, TASK_PRIORITY, TASK_STACK, run_trampoline, argv);

	// Any negative id is stored as -1, the one value that stands for no task.
	if (_task_id < 0) {
		_task_id = -1;
		return -errno;
	}

	return wait_until_running();
}

Navigator *Navigator::instantiate(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	// The nothrow form returns null when memory runs out, which makes the test below meaningful
	// and passes the failure on to the caller.
	Navigator *instance = new (std::nothrow) Navigator();

	if (instance == nullptr) {
		TAV_ERR("alloc failed");
	}

	return instance;
}

int Navigator::custom_command(int argc, char *argv[])
{
	Navigator *instance = get_instance();

	// The verbs below act on the live object, so both the running state and the pointer are tested
	// before either is carried out.
	if (!is_running() || instance == nullptr) {
		return print_usage("not running");
	}

	if (argc >= 1 && strcmp(argv[0], "fencefile") == 0) {
		instance->load_fence_from_file(GEOFENCE_FILENAME);
		return 0;
	}

	if (argc >= 1 && strcmp(argv[0], "fake_traffic") == 0) {
		instance->run_fake_traffic();
		return 0;
	}

	return print_usage("unknown command");
}

// Returns 0 for a plain request for help and 1 when a reason is given, so custom_command() can
// return the result directly as its failure code.
int Navigator::print_usage(const char *reason)
{
	if (reason) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("navigator", "controller");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("fencefile", "load a geofence file from SD card, stored at etc/geofence.txt");
	PRINT_MODULE_USAGE_COMMAND_DESCR("fake_traffic", "publishes 4 fake transponder_report_s uORB messages");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return reason == nullptr ? 0 : 1;
}

extern "C" int navigator_main(int argc, char *argv[])
{
	return Navigator::main(argc, argv);
}

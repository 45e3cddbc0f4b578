/*
 * Runs the vehicle's main state loop: it gathers power, landing, mission, stick and link news,
 * settles arming and flight mode, and publishes the armed state, the control mode and the vehicle
 * status. run() repeats cycle(), which reads the inputs first, then selects mode and failsafe,
 * updates the arming checks, handles commands and publishes last. The steps share _vehicle_status,
 * _actuator_armed and _failsafe_flags, and set _status_changed to have the checks run and the
 * status published without waiting for the interval. The home, failsafe, feedback and command
 * helpers are loaded through pointers that may be null, and each use then falls back or is
 * skipped.
 */
#include "Commander.hpp"

#include "mode_util.hpp"

#include <uORB/topics/battery_status.h>

#include <math.h>
#include <string.h>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/module_usage.h>
#include <tav_platform_common/tasks.h>
#include <unistd.h>

using events::LogLevel;
using events::LogLevelInternal;
using vs = vehicle_status_s;
using Action = FailsafeSelection::Action;

namespace vehicle_kind
{
bool isMultirotor(uint8_t t) { return t == 2 || t == 13 || t == 14 || t == 15; }
// VTOL types are left out on purpose of this test; updateVehicleType() adds them for as long as
// they are not in the fixed-wing state.
bool isRotaryWing(uint8_t t) { return isMultirotor(t) || t == 3 || t == 4; }
bool isVtol(uint8_t t) { return t >= 19 && t <= 23; }
// A subset of isVtol(): 21 and 22 are VTOL types but no tailsitters.
bool isVtolTailsitter(uint8_t t) { return t == 19 || t == 20 || t == 23; }
bool isFixedWing(uint8_t t) { return t == 1; }
bool isGroundVehicle(uint8_t t) { return t == 10 || t == 11; }
} // namespace vehicle_kind

namespace
{

constexpr events::LogLevels info_levels{LogLevel::Info, LogLevelInternal::Info};
constexpr events::LogLevels critical_levels{LogLevel::Critical, LogLevelInternal::Critical};
constexpr hrt_abstime second = 1000000;
// A USB link that has not reported for this long has gone away.
constexpr hrt_abstime USB_LINK_TIMEOUT = 3 * second;

// Parachute release, to the parachute component.
constexpr uint32_t VEHICLE_CMD_DO_PARACHUTE = 208;
constexpr float PARACHUTE_RELEASE = 2.f;
constexpr uint8_t PARACHUTE_COMPONENT = 161;

// Marks the reasons that come from the pilot's own stick, switch or button. arm() holds them to
// manual modes, and disarm() lets them stop a rotary-wing vehicle in the air under direct manual
// control.
bool isRcReason(arm_disarm_reason_t r)
{
	return r == arm_disarm_reason_t::rc_stick || r == arm_disarm_reason_t::rc_switch
	       || r == arm_disarm_reason_t::rc_button;
}

// Reads an integer parameter by handle; false when it is absent or unreadable.
bool readInt(param_t handle, int32_t &value)
{
	return handle != PARAM_INVALID && param_get(handle, &value) == 0;
}

} // namespace

Commander::Commander(bool hil) : ModuleParams(nullptr)
{
	_vehicle_status.nav_state = _user_mode_intention.get();
	_vehicle_status.nav_state_user_intention = _user_mode_intention.get();
	_vehicle_status.system_id = 1;
	_vehicle_status.component_id = 1;
	_vehicle_status.nav_state_timestamp = hrt_absolute_time();
	// The ground station counts as lost until its first heartbeat. heartbeatSeen() then clears the
	// flag without announcing a regain.
	_vehicle_status.gcs_connection_lost = true;
	_vehicle_status.power_input_valid = true;
	_vehicle_status.hil_state = hil ? vs::HIL_STATE_ON : vs::HIL_STATE_OFF;
	// Until the land detector reports, the vehicle counts as landed, so a disarm is not refused,
	// and a first airborne report while armed is taken as a takeoff.
	_vehicle_land_detected.landed = true;
	_vtol_vehicle_status.vehicle_vtol_state = vtol_vehicle_status_s::VEHICLE_VTOL_STATE_MC;

	// These parameters are looked up by name and may be absent. readInt() then fails and the value
	// set before stays, for example system id 1.
	_param_mav_comp_id = param_find("MAV_COMP_ID");
	_param_mav_sys_id = param_find("MAV_SYS_ID");
	_param_mav_type = param_find("MAV_TYPE");
	_param_rc_map_fltmode = param_find("RC_MAP_FLTMODE");
	_param_flight_uuid = param_find("COM_FLIGHT_UUID");

	if (!_checks.addTo(_health_and_arming_checks)) {
		TAV_ERR("no room for the health and arming checks");
	}

	updateParameters();
}

Commander::~Commander()
{
	perf_free(_loop_perf);
	perf_free(_preflight_check_perf);
}

void Commander::updateParameters()
{
	ModuleParams::updateParams();
	int32_t value = 0;

	if (readInt(_param_mav_sys_id, value)) { _vehicle_status.system_id = static_cast<uint8_t>(value); }

	if (readInt(_param_mav_comp_id, value)) { _vehicle_status.component_id = static_cast<uint8_t>(value); }

	if (readInt(_param_mav_type, value)) { _vehicle_status.system_type = static_cast<uint8_t>(value); }

	_vehicle_status.avoidance_system_required = _param_com_obs_avoid.get();
	const float kill_disarm_s = _param_com_kill_disarm.get();
	// The delay applies to leaving the false state, so a kill must last this long before
	// autoDisarm() acts on it. A negative setting is raised to 0 before the cast to a time; 5 s
	// becomes 5000000 us.
	_auto_disarm_killed.set_hysteresis_time_from(false, static_cast<hrt_abstime>(fmaxf(kill_disarm_s, 0.f) * 1e6f));
	// Needs the system_type read above, so it has to follow the MAV_TYPE lookup.
	updateVehicleType();

	int32_t fltmode = 0;
	// An absent parameter or a value of 0 or less means that no mode switch is mapped;
	// manualControlCheck() then selects position control for the pilot before the first mode
	// change.
	_mode_switch_mapped = readInt(_param_rc_map_fltmode, fltmode) && fltmode > 0;
}

// A VTOL counts as rotary wing in each state but fixed-wing flight, transitions included, which is
// the same rule that vtolStatusUpdate() applies. A type that belongs to none of the groups leaves
// vehicle_type as it was. Type 20 in the fixed-wing state gives fixed wing, type 11 gives rover.
void Commander::updateVehicleType()
{
	const uint8_t type = _vehicle_status.system_type;
	const bool vtol = vehicle_kind::isVtol(type);
	const bool vtol_fw = vtol && _vtol_vehicle_status.vehicle_vtol_state == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_FW;

	if (vehicle_kind::isRotaryWing(type) || (vtol && !vtol_fw)) {
		_vehicle_status.vehicle_type = vs::VEHICLE_TYPE_ROTARY_WING;

	} else if (vehicle_kind::isFixedWing(type) || vtol_fw) {
		_vehicle_status.vehicle_type = vs::VEHICLE_TYPE_FIXED_WING;

	} else if (vehicle_kind::isGroundVehicle(type)) {
		_vehicle_status.vehicle_type = vs::VEHICLE_TYPE_ROVER;
	}

	_vehicle_status.is_vtol = vtol;
	_vehicle_status.is_vtol_tailsitter = vehicle_kind::isVtolTailsitter(type);
}

// An attempt passes up to three gates: the stick and mode tests, the external authorization, and
// the state machine with its health checks. Each gate can answer TRANSITION_DENIED with negative
// feedback. When an approval comes later, cycle() calls this method again, and the attempt goes
// through the gates from the top with the values of that moment.
int8_t Commander::arm(arm_disarm_reason_t calling_reason, bool run_preflight_checks)
{
	const hrt_abstime now = hrt_absolute_time();

	// Re-arming with the switch right after a disarm skips the checks.
	if (calling_reason == arm_disarm_reason_t::rc_switch && now - _last_disarmed_timestamp < 5 * second) {
		// Clearing the flag skips more than the health checks: the stick tests and the
		// authorization below depend on it too.
		run_preflight_checks = false;
	}

	if (run_preflight_checks && !isArmed()) {
		const bool manual = _vehicle_control_mode.flag_control_manual_enabled;
		const bool climb_rate = _vehicle_control_mode.flag_control_climb_rate_enabled;
		const bool signal = !_failsafe_flags.manual_control_signal_lost;
		const char *denial = nullptr;
		uint32_t event_id = 0;

		// With climb-rate control a centred stick is acceptable and only a raised one is refused;
		// without it the throttle has to be low, except on a rover. A throttle of 0 therefore
		// passes in the first case and is denied in the second. Both tests need a live control
		// signal, since the throttle flags keep their last value when it is lost.
		if (manual && climb_rate && signal && _is_throttle_above_center) {
			denial = "Arming denied: throttle above center\t";
			event_id = 18526277;

		} else if (manual && !climb_rate && signal && !_is_throttle_low
			   && _vehicle_status.vehicle_type != vs::VEHICLE_TYPE_ROVER) {
			denial = "Arming denied: high throttle\t";
			event_id = 22651936;

		} else if (!manual && isRcReason(calling_reason)) {
			// Only the pilot's own controls are held to manual modes; other reasons, such as a
			// command, pass this test in an automatic mode.
			denial = "Arming denied: switch to manual mode first\t";
			event_id = 29197567;
		}

		if (denial != nullptr) {
			mavlink_log_critical(&_mavlink_log_pub, "%s", denial);
			events::send(event_id, {LogLevel::Critical, LogLevelInternal::Info}, denial);
			message(StatusFeedback::Message::Negative);
			return ArmStateMachine::TRANSITION_DENIED;
		}
	}

	if (run_preflight_checks && !isArmed() && _param_com_arm_auth_req.get()
	    && _arm_authorization.check(now) != vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED) {
		// With one request the attempt is carried out once the approval comes.
		_arm_awaiting_authorization = _arm_authorization.keepsAttemptPending()
					      && _arm_authorization.state() != ArmAuthorization::State::Idle;
		// Kept for cycle(), which repeats the attempt with this reason once the approval arrives.
		_awaiting_arm_reason = calling_reason;

		// A pending request is no refusal yet, so the text is held back, but the caller gets a
		// denial in both cases because nothing has been armed.
		if (!_arm_awaiting_authorization) {
			mavlink_log_critical(&_mavlink_log_pub, "Arm authorization denied");
		}

		message(StatusFeedback::Message::Negative);
		return ArmStateMachine::TRANSITION_DENIED;
	}

	// The attempt is now being carried out, so it no longer waits; otherwise a later approval
	// could start it a second time.
	_arm_awaiting_authorization = false;
	const int8_t result = _arm_state_machine.arming_state_transition(_vehicle_status, vs::ARMING_STATE_ARMED,
			      _actuator_armed, _health_and_arming_checks, run_preflight_checks, &_mavlink_log_pub, calling_reason);

	if (result == ArmStateMachine::TRANSITION_CHANGED) {
		mavlink_log_info(&_mavlink_log_pub, "Armed by %s\t", armDisarmReasonText(calling_reason));
		events::send(26266355, info_levels, "Armed by {1}", static_cast<uint8_t>(calling_reason));
		_status_changed = true;

	} else if (result == ArmStateMachine::TRANSITION_DENIED) {
		message(StatusFeedback::Message::Negative);
	}

	return result;
}

// Without `forced`, a vehicle in the air is not disarmed, with one exception: the pilot's own
// stick, switch or button may do it on a rotary-wing vehicle flown manually without climb-rate
// control. A probable landing is enough to count as landed, and a ground vehicle counts as landed
// at any time.
int8_t Commander::disarm(arm_disarm_reason_t calling_reason, bool forced)
{
	if (!forced) {
		const bool landed = _vehicle_land_detected.landed || _vehicle_land_detected.maybe_landed
				    || vehicle_kind::isGroundVehicle(_vehicle_status.system_type);

		if (_vehicle_status.vehicle_type == vs::VEHICLE_TYPE_ROTARY_WING
		    && _vehicle_control_mode.flag_control_manual_enabled && !_vehicle_control_mode.flag_control_climb_rate_enabled) {
			// This alone does not allow a disarm in flight: the next test also asks for a pilot
			// reason, so a command in the same mode is still denied.
			forced = true;
		}

		if (!landed && !(forced && isRcReason(calling_reason))) {
			// A refused stick gesture gives only the negative feedback, without a text.
			if (calling_reason != arm_disarm_reason_t::rc_stick) {
				mavlink_log_critical(&_mavlink_log_pub, "Disarming denied! Not landed\t");
				events::send(24942533, {LogLevel::Critical, LogLevelInternal::Info}, "Disarming denied: not landed");
			}

			message(StatusFeedback::Message::Negative);
			return ArmStateMachine::TRANSITION_DENIED;
		}
	}

	// The `false` leaves the preflight checks out: a failing check must not keep a vehicle armed.
	const int8_t result = _arm_state_machine.arming_state_transition(_vehicle_status, vs::ARMING_STATE_STANDBY,
			      _actuator_armed, _health_and_arming_checks, false, &_mavlink_log_pub, calling_reason);

	if (result == ArmStateMachine::TRANSITION_CHANGED) {
		mavlink_log_info(&_mavlink_log_pub, "Disarmed by %s\t", armDisarmReasonText(calling_reason));
		events::send(32794487, info_levels, "Disarmed by {1}", static_cast<uint8_t>(calling_reason));
		_status_changed = true;

	} else if (result == ArmStateMachine::TRANSITION_DENIED) {
		message(StatusFeedback::Message::Negative);
	}

	return result;
}

void Commander::systemPowerUpdate()
{
	system_power_s power;

	// A message older than one second is consumed without effect, and the previous verdict stands.
	if (_system_power_sub.update(&power) && hrt_elapsed_time(&power.timestamp) < second) {
		// A vehicle powered from the servo rail alone has no valid power input.
		_vehicle_status.power_input_valid = power.servo_valid == 0 || power.usb_connected != 0 || power.brick_valid != 0;
	}
}

void Commander::landDetectorUpdate()
{
	if (!_vehicle_land_detected_sub.updated()) {
		return;
	}

	// Has to be read before copy() overwrites the stored message, or the takeoff and landing edges
	// below would be lost.
	const bool was_landed = _vehicle_land_detected.landed;
	_vehicle_land_detected_sub.copy(&_vehicle_land_detected);

	// While disarmed the new state is stored but no edge is reported. A vehicle that is armed when
	// already in the air is dealt with in armingEdges().
	if (!isArmed()) {
		return;
	}

	if (was_landed && !_vehicle_land_detected.landed) {
		mavlink_log_info(&_mavlink_log_pub, "Takeoff detected\t");
		events::send(21054825, info_levels, "Takeoff detected");
		_vehicle_status.takeoff_time = hrt_absolute_time();
		_have_taken_off_since_arming = true;

	} else if (!was_landed && _vehicle_land_detected.landed) {
		mavlink_log_info(&_mavlink_log_pub, "Landing detected\t");
		events::send(26622124, info_levels, "Landing detected");
	}

	HomeKeeping *home = _home_position.load();

	if (home != nullptr && _param_com_home_en.get() && !_vehicle_land_detected.landed
	    && hrt_elapsed_time(&_boot_timestamp) > 500000) {
		// The takeoff edge sets the home position; later airborne updates take the second branch
		// and, if enabled, ask for an in-air home instead. Nothing is set in the first 500 ms
		// after the start of the loop.
		if (was_landed) {
			home->setHomePosition(false);

		} else if (_param_com_home_in_air.get()) {
			home->setInAirHomePosition();
		}
	}
}

void Commander::vtolStatusUpdate()
{
	// update() stands first in the condition so that the stored state is refreshed even when the
	// vehicle is not a VTOL; updateVehicleType() reads it if the type parameter changes later.
	if (!_vtol_vehicle_status_sub.update(&_vtol_vehicle_status) || !_vehicle_status.is_vtol) {
		return;
	}

	const uint8_t state = _vtol_vehicle_status.vehicle_vtol_state;
	const uint8_t type = state == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_FW ? vs::VEHICLE_TYPE_FIXED_WING
			     : vs::VEHICLE_TYPE_ROTARY_WING;
	const bool in_transition = state == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_TRANSITION_TO_FW
				   || state == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_TRANSITION_TO_MC;
	const bool to_fw = state == vtol_vehicle_status_s::VEHICLE_VTOL_STATE_TRANSITION_TO_FW;

	// Only a real difference is marked as a change; repeated equal messages would otherwise force
	// a check run and a publication each time.
	if (type != _vehicle_status.vehicle_type || in_transition != _vehicle_status.in_transition_mode
	    || to_fw != _vehicle_status.in_transition_to_fw) {
		_vehicle_status.vehicle_type = type;
		_vehicle_status.in_transition_mode = in_transition;
		_vehicle_status.in_transition_to_fw = to_fw;
		_status_changed = true;
	}
}

// Two timers work here. One disarms after a landing, or when no takeoff follows the arming; the
// other after a lasting kill or lockdown. Both are set back while disarmed, so each arming starts
// with the full delay.
void Commander::autoDisarm(hrt_abstime now)
{
	if (!isArmed()) {
		_auto_disarm_landed.set_state_and_update(false, now);
		_auto_disarm_killed.set_state_and_update(false, now);
		return;
	}

	const float land_s = _param_com_disarm_land.get();
	const float preflight_s = _param_com_disarm_prflt.get();

	if (land_s > 0.f || preflight_s > 0.f) {
		// A mission may land and then fly on. While it is unfinished, neither branch below feeds
		// the timer after a takeoff.
		const bool mission_running = _vehicle_status.nav_state == vs::NAVIGATION_STATE_AUTO_MISSION
					     && !_mission_result.finished;

		if (land_s > 0.f && _have_taken_off_since_arming && !mission_running) {
			_auto_disarm_landed.set_hysteresis_time_from(false, static_cast<hrt_abstime>(land_s * 1e6f));
			_auto_disarm_landed.set_state_and_update(_vehicle_land_detected.landed, now);

		} else if (preflight_s > 0.f && !_have_taken_off_since_arming) {
			_auto_disarm_landed.set_hysteresis_time_from(false, static_cast<hrt_abstime>(preflight_s * 1e6f));
			// Being armed without a takeoff is itself the condition, so the input is simply true:
			// a setting of 10 disarms about 10 s after arming.
			_auto_disarm_landed.set_state_and_update(true, now);
		}

		if (_auto_disarm_landed.get_state()) {
			disarm(_have_taken_off_since_arming ? arm_disarm_reason_t::auto_disarm_land
			       : arm_disarm_reason_t::auto_disarm_preflight);
		}
	}

	// The disarm above may have succeeded, and then there is nothing left to kill.
	if (!isArmed()) {
		return;
	}

	// In HIL the outputs are locked down on purpose; only the kill switch counts.
	const bool hil = _vehicle_status.hil_state == vs::HIL_STATE_ON;
	_auto_disarm_killed.set_state_and_update(_actuator_armed.manual_lockdown || (_actuator_armed.lockdown && !hil), now);

	if (_auto_disarm_killed.get_state()) {
		// Forced, because a killed vehicle may still be in the air, where disarm() would refuse
		// otherwise.
		disarm(_actuator_armed.manual_lockdown ? arm_disarm_reason_t::kill_switch : arm_disarm_reason_t::lockdown, true);
	}
}

void Commander::missionResultCheck()
{
	mission_result_s result;

	if (!_mission_result_sub.update(&result)) {
		return;
	}

	const mission_result_s previous = _mission_result;
	_mission_result = result;

	// A result from before the loop started is stored for later comparison but triggers neither a
	// sound nor a mode change.
	if (result.timestamp <= _boot_timestamp) {
		return;
	}

	// The instance count tells missions apart: the same mission reported again, with an equal
	// count, gives no second sound. A count of 0 is passed over, as is a result while the home
	// position is invalid.
	if (result.instance_count != 0 && !_failsafe_flags.home_position_invalid
	    && result.instance_count != previous.instance_count) {
		if (!result.valid) {
			message(StatusFeedback::Message::MissionFailure);
			_mission_available = false;

		} else if (result.warning) {
			message(StatusFeedback::Message::MissionWarning);
			// The warning is true in this branch, so a mission with warnings still counts as
			// available.
			_mission_available = result.warning;

		} else {
			message(StatusFeedback::Message::MissionOk);
			_mission_available = true;
		}
	}

	// The result must not be older than the current mode. Otherwise a `finished` left over from an
	// earlier mode would end the new one as soon as it began.
	if (isArmed() && !_vehicle_land_detected.landed && result.timestamp >= _vehicle_status.nav_state_timestamp
	    && result.finished) {
		const uint8_t nav = _vehicle_status.nav_state;

		if (nav == vs::NAVIGATION_STATE_AUTO_MISSION) {
			_user_mode_intention.change(vs::NAVIGATION_STATE_AUTO_LOITER);

		} else if (nav == vs::NAVIGATION_STATE_AUTO_TAKEOFF || nav == vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF) {
			// After a takeoff the mission follows only if the setting is 1 and a mission is
			// available; in each other case the vehicle loiters.
			_user_mode_intention.change(_param_com_takeoff_act.get() == 1 && _mission_available
						    ? vs::NAVIGATION_STATE_AUTO_MISSION : vs::NAVIGATION_STATE_AUTO_LOITER);
		}
	}
}

void Commander::manualControlCheck()
{
	manual_control_setpoint_s sp;

	// An invalid setpoint leaves the throttle flags at their last values; arm() makes up for that
	// by testing for a lost signal.
	if (!_manual_control_setpoint_sub.update(&sp) || !sp.valid) {
		return;
	}

	// The two flags are not opposites: between -0.8 and 0.2, for example at 0, both are false.
	_is_throttle_above_center = sp.throttle > 0.2f;
	_is_throttle_low = sp.throttle < -0.8f;

	if (isArmed()) {
		const vehicle_control_mode_s &m = _vehicle_control_mode;
		// A bit mask: bit 0 lets the sticks take over from automatic modes, bit 1 from offboard
		// control, and 3 allows both.
		const int32_t override = _param_com_rc_override.get();

		if (sp.sticks_moving && !m.flag_control_manual_enabled
		    && _vehicle_status.vehicle_type == vs::VEHICLE_TYPE_ROTARY_WING
		    && ((m.flag_control_auto_enabled && (override & 1)) || (m.flag_control_offboard_enabled && (override & 2)))) {
			// During a failsafe action stronger than a warning the mode is not changed here. The
			// wish is passed on, and the failsafe selection decides on it later in the same cycle.
			if (_selected_action > Action::Warn) {
				_failsafe_user_override_request = true;

			} else if (_user_mode_intention.change(vs::NAVIGATION_STATE_POSCTL, true)) {
				message(StatusFeedback::Message::Positive);
				mavlink_log_info(&_mavlink_log_pub, "Pilot took over using sticks\t");
				events::send(18523838, info_levels, "Pilot took over using sticks");
				_status_changed = true;
			}
		}

	} else if (!_user_mode_intention.everHadModeChange()
		   && (sp.data_source > manual_control_setpoint_s::SOURCE_RC || !_mode_switch_mapped)) {
		// Without a mode switch the pilot flies position control.
		_user_mode_intention.change(vs::NAVIGATION_STATE_POSCTL, false, true);
	}
}

void Commander::offboardControlCheck()
{
	// Fresh offboard messages while the flag still says lost make the checks run in this cycle, so
	// that the flag can be evaluated again without waiting for the next interval.
	if (_offboard_control_mode_sub.update() && _failsafe_flags.offboard_control_signal_lost) {
		_status_changed = true;
	}
}

// Shared by the ground station and the onboard controller; the references let one body update
// either pair of lost flag and time. The time is stored last, because the test for a first
// heartbeat needs the old value.
void Commander::heartbeatSeen(bool &lost, hrt_abstime &last_heartbeat, hrt_abstime heartbeat, const char *regained_text,
			      uint32_t regained_event)
{
	if (lost) {
		lost = false;
		_status_changed = true;

		// The first heartbeat ever is no regain.
		if (last_heartbeat != 0) {
			mavlink_log_info(&_mavlink_log_pub, "%s", regained_text);
			events::send(regained_event, info_levels, regained_text);
		}
	}

	last_heartbeat = heartbeat;
}

// Takes in the new telemetry messages first and looks for timeouts afterwards, so a heartbeat that
// arrived in this cycle counts before its link can be declared lost. Each loss is reported once:
// the lost flag blocks a repeat until a heartbeat clears it.
void Commander::dataLinkCheck(hrt_abstime now)
{
	vehicle_status_s &st = _vehicle_status;

	for (uORB::Subscription &sub : _telemetry_status_subs) {
		telemetry_status_s t;

		if (!sub.update(&t)) {
			continue;
		}

		if (t.type == telemetry_status_s::LINK_TYPE_USB) {
			st.usb_connected = true;

		} else if (t.type == telemetry_status_s::LINK_TYPE_IRIDIUM) {
			iridiumsbd_status_s iridium;

			if (_iridiumsbd_status_sub.copy(&iridium)) {
				_high_latency_datalink_heartbeat = iridium.last_heartbeat;
			}

			// One message is not enough to call the high-latency link regained: the configured
			// time must have passed since it was last found overdue, as recorded at the end of
			// this method.
			if (st.high_latency_data_link_lost
			    && now - _high_latency_datalink_lost > static_cast<hrt_abstime>(_param_com_hldl_reg_t.get()) * second) {
				st.high_latency_data_link_lost = false;
				_status_changed = true;
			}
		}

		if (t.heartbeat_type_gcs) {
			heartbeatSeen(st.gcs_connection_lost, _datalink_last_heartbeat_gcs, t.timestamp,
				      "GCS connection regained\t", 31011876);
		}

		if (t.heartbeat_type_onboard_controller) {
			heartbeatSeen(_onboard_controller_lost, _datalink_last_heartbeat_onboard_controller, t.timestamp,
				      "Onboard controller regained\t", 27494155);
		}

		if (t.heartbeat_type_parachute) {
			if (_parachute_system_lost) {
				_parachute_system_lost = false;
				mavlink_log_info(&_mavlink_log_pub, "Parachute system regained\t");
				events::send(23620517, info_levels, "Parachute system regained");
			}

			_datalink_last_heartbeat_parachute_system = t.timestamp;
			st.parachute_system_present = true;
			st.parachute_system_healthy = t.parachute_system_healthy;
		}

		if (t.heartbeat_type_open_drone_id) {
			if (_open_drone_id_system_lost) {
				_open_drone_id_system_lost = false;
				mavlink_log_info(&_mavlink_log_pub, "OpenDroneID system regained\t");
				events::send(20106437, info_levels, "OpenDroneID system regained");
			}

			_datalink_last_heartbeat_open_drone_id_system = t.timestamp;
			st.open_drone_id_system_present = true;
			st.open_drone_id_system_healthy = t.open_drone_id_system_healthy;
		}

		if (t.heartbeat_component_obstacle_avoidance) {
			if (_avoidance_system_lost) {
				_avoidance_system_lost = false;
				_status_changed = true;
			}

			_datalink_last_heartbeat_avoidance_system = t.timestamp;
			st.avoidance_system_valid = t.avoidance_system_healthy;
		}
	}

	// A USB link that no longer reports has gone away: it no longer blocks arming.
	if (st.usb_connected) {
		bool usb_link = false;

		for (uORB::Subscription &sub : _telemetry_status_subs) {
			telemetry_status_s t;

			// copy() instead of update(), because the loop above has already consumed the new
			// messages; here the age of the last one is what counts.
			if (sub.copy(&t) && t.type == telemetry_status_s::LINK_TYPE_USB && now - t.timestamp < USB_LINK_TIMEOUT) {
				usb_link = true;
			}
		}

		if (!usb_link) {
			st.usb_connected = false;
			_status_changed = true;
		}
	}

	// Without a first heartbeat there is no loss to report. Since the flag is set inside, the
	// counter goes up once per loss and not once per cycle.
	if (!st.gcs_connection_lost && _datalink_last_heartbeat_gcs != 0
	    && now - _datalink_last_heartbeat_gcs > static_cast<hrt_abstime>(_param_com_dl_loss_t.get()) * second) {
		st.gcs_connection_lost_counter++;
		st.gcs_connection_lost = true;
		mavlink_log_info(&_mavlink_log_pub, "Connection to ground station lost\t");
		events::send(27571288, {LogLevel::Warning, LogLevelInternal::Info}, "Connection to ground station lost");
		_status_changed = true;
	}

	if (_datalink_last_heartbeat_onboard_controller != 0 && !_onboard_controller_lost
	    && now - _datalink_last_heartbeat_onboard_controller > static_cast<hrt_abstime>(_param_com_obc_loss_t.get() * 1e6f)) {
		mavlink_log_critical(&_mavlink_log_pub, "Connection to mission computer lost\t");
		events::send(27900317, critical_levels, "Connection to mission computer lost");
		_onboard_controller_lost = true;
		_status_changed = true;
	}

	if (!_parachute_system_lost && now - _datalink_last_heartbeat_parachute_system > 3 * second) {
		mavlink_log_critical(&_mavlink_log_pub, "Parachute system lost");
		st.parachute_system_present = false;
		st.parachute_system_healthy = false;
		_parachute_system_lost = true;
		_status_changed = true;
	}

	if (!_open_drone_id_system_lost && now - _datalink_last_heartbeat_open_drone_id_system > 3 * second) {
		mavlink_log_critical(&_mavlink_log_pub, "OpenDroneID system lost");
		events::send(32883020, critical_levels, "OpenDroneID system lost");
		st.open_drone_id_system_present = false;
		st.open_drone_id_system_healthy = false;
		_open_drone_id_system_lost = true;
		_status_changed = true;
	}

	// With the onboard controller lost, a silent avoidance system is not flagged in addition.
	// Without any heartbeat so far, nothing is flagged either.
	if (st.avoidance_system_required && !_onboard_controller_lost && !_avoidance_system_lost
	    && _datalink_last_heartbeat_avoidance_system != 0 && now - _datalink_last_heartbeat_avoidance_system > 5 * second) {
		_avoidance_system_lost = true;
		st.avoidance_system_valid = false;
		_status_changed = true;
	}

	if (_high_latency_datalink_heartbeat != 0
	    && now - _high_latency_datalink_heartbeat > static_cast<hrt_abstime>(_param_com_hldl_loss_t.get()) * second) {
		// Renewed on each cycle in which the heartbeat is overdue, not just on the first, so the
		// regain delay above runs from the end of the outage and not from its start.
		_high_latency_datalink_lost = now;

		if (!st.high_latency_data_link_lost) {
			st.high_latency_data_link_lost = true;
			mavlink_log_critical(&_mavlink_log_pub, "High latency data link lost\t");
			events::send(20423130, critical_levels, "High latency data link lost");
			_status_changed = true;
		}
	}
}

// Passes the user's intended mode and the failure flags to the failsafe selection, and derives the
// mode actually flown from its answer. The return value is true if the mode, the intention or the
// action differs from what was saved at the top; cycle() then runs the checks and publishes at
// once.
bool Commander::handleModeIntentionAndFailsafe(hrt_abstime now)
{
	const uint8_t prev_nav_state = _vehicle_status.nav_state;
	const uint8_t prev_intention = _vehicle_status.nav_state_user_intention;
	const Action prev_action = _selected_action;
	FailsafeSelection *failsafe = _failsafe.load();

	if (failsafe != nullptr) {
		const FailsafeSelection::State state{isArmed(), _vehicle_status.in_transition_mode, _mission_result.finished,
						     _user_mode_intention.get(), _vehicle_status.vehicle_type};
		// Reading also clears the mark, so one mode change is reported to the selection in one
		// cycle only.
		const bool mode_change = _user_mode_intention.getHadModeChangeAndClear();
		const uint8_t intended = failsafe->update(now, state, mode_change, _failsafe_user_override_request,
					 _failsafe_flags);

		if (intended != _user_mode_intention.get()) {
			_user_mode_intention.change(intended, false, true);
			// The selection made this change, not the user, so its mark is removed; the next cycle
			// would otherwise report it as a new request.
			_user_mode_intention.getHadModeChangeAndClear();
		}

		_selected_action = failsafe->selectedAction();
		_vehicle_status.failsafe_and_user_took_over = failsafe->userTakeoverActive();

	} else {
		// Without a failsafe selection the intention is what flies.
		_user_mode_intention.getHadModeChangeAndClear();
		_selected_action = Action::None;
		_vehicle_status.failsafe_and_user_took_over = false;
	}

	// The request is spent after one pass; for another one the sticks have to be seen moving
	// again.
	_failsafe_user_override_request = false;
	_vehicle_status.nav_state_user_intention = _user_mode_intention.get();
	// The intention is read again here because the selection may have changed it a few lines
	// above.
	_vehicle_status.nav_state = failsafe != nullptr ? failsafe->modeFromAction(_selected_action, _user_mode_intention.get())
				    : _user_mode_intention.get();

	if (_selected_action == Action::Disarm) {
		disarm(arm_disarm_reason_t::failsafe, true);

	} else if (_selected_action == Action::Terminate) {
		_vehicle_status.nav_state = vs::NAVIGATION_STATE_TERMINATION;
		_actuator_armed.force_failsafe = true;

		// The mode and force_failsafe are set on each cycle of a termination, but the flag lets
		// the parachute command go out on the first one only.
		if (!_flight_termination_triggered) {
			_flight_termination_triggered = true;
			sendParachuteCommand();
		}
	}

	_vehicle_status.failsafe = _selected_action != Action::None;

	// Only a new mode restarts this time. missionResultCheck() measures the age of results against
	// it, so renewing it each cycle would make valid results look old.
	if (_vehicle_status.nav_state != prev_nav_state) {
		_vehicle_status.nav_state_timestamp = now;
	}

	return _vehicle_status.nav_state != prev_nav_state || _selected_action != prev_action
	       || _vehicle_status.nav_state_user_intention != prev_intention;
}

// The command is addressed to this vehicle's own system but to the parachute component. The
// fallback answer in handleCommands() leaves it alone as long as the vehicle's own component id is
// a different one.
void Commander::sendParachuteCommand()
{
	vehicle_command_s cmd{};
	cmd.command = VEHICLE_CMD_DO_PARACHUTE;
	cmd.param1 = PARACHUTE_RELEASE;
	cmd.target_system = _vehicle_status.system_id;
	cmd.target_component = PARACHUTE_COMPONENT;
	cmd.source_system = _vehicle_status.system_id;
	cmd.source_component = _vehicle_status.component_id;
	cmd.timestamp = hrt_absolute_time();
	_vehicle_command_pub.publish(cmd);

	StatusFeedback *feedback = _feedback.load();

	if (feedback != nullptr) {
		feedback->setTuneOverride(tune_control_s::TUNE_ID_PARACHUTE_RELEASE);
	}
}

void Commander::message(StatusFeedback::Message m)
{
	// The pointer is loaded once, so that the null test and the call use the same value.
	StatusFeedback *feedback = _feedback.load();

	if (feedback != nullptr) {
		feedback->message(m);
	}
}

// Picks one sound per cycle by rank: the arming tune once after each arming, then a battery
// warning, then an active failsafe while armed, and otherwise the stop tune.
void Commander::updateTunes(StatusFeedback &feedback)
{
	const bool armed = isArmed();
	const bool hil = _vehicle_status.hil_state == vs::HIL_STATE_ON;

	if (armed && !_arm_tune_played) {
		feedback.setTune(tune_control_s::TUNE_ID_ARMING_WARNING);
		_arm_tune_played = true;

	} else {
		uint8_t tune = 0;   // the default, below

		// On USB only the low battery warning has a tune, and in HIL neither warning has one.
		// Emergency is not matched in either branch and leaves the tune at 0.
		if (_vehicle_status.usb_connected && !hil) {
			tune = _battery_warning == battery_status_s::BATTERY_WARNING_LOW ? tune_control_s::TUNE_ID_BATTERY_WARNING_SLOW : 0;

		} else if (!hil) {
			tune = _battery_warning == battery_status_s::BATTERY_WARNING_CRITICAL ? tune_control_s::TUNE_ID_BATTERY_WARNING_FAST
			       : _battery_warning == battery_status_s::BATTERY_WARNING_LOW ? tune_control_s::TUNE_ID_BATTERY_WARNING_SLOW : 0;
		}

		if (tune != 0) {
			feedback.setTune(tune);

		} else if (_vehicle_status.failsafe && armed) {
			feedback.message(StatusFeedback::Message::Failsafe);

		} else {
			feedback.setTune(tune_control_s::TUNE_ID_STOP);
		}
	}

	if (!armed) {
		// A mark still set while disarmed means that the vehicle has just been disarmed: the
		// neutral feedback sounds once, and clearing the mark readies the tune for the next
		// arming.
		if (_arm_tune_played) {
			feedback.message(StatusFeedback::Message::Neutral);
		}

		_arm_tune_played = false;
	}
}

// Sets the status LED from the arming, check, battery and position state, and flashes the board
// LED during an overload. The status LED is written only when something changed, so a caller that
// knows of a change has to pass it in `changed`.
void Commander::controlStatusLeds(StatusFeedback &feedback, hrt_abstime now, bool changed)
{
	switch (feedback.blinkState()) {
	// A running blink owns the LED; the state is shown again when it ends.
	case StatusFeedback::Blink::Running: return;

	// The blink has overwritten the status colour, so it must be written again even if nothing
	// else changed.
	case StatusFeedback::Blink::JustEnded: changed = true; break;

	case StatusFeedback::Blink::None: break;
	}

	cpuload_s cpuload;

	if (_cpuload_sub.update(&cpuload)) {
		// The load is a fraction while the setting is in percent: 0.95 is compared as 95. More
		// than 99 % of memory in use counts as overload as well.
		const bool overload = cpuload.load * 100.f > _param_com_cpu_max.get() || cpuload.ram_usage > 0.99f;

		// Holds the time at which the overload began, and 0 when there is none. Later overload
		// messages must not move it, or the delay below would start over.
		if (overload && _overload_start == 0) {
			_overload_start = now;

		} else if (!overload) {
			_overload_start = 0;
		}
	}

	const bool overload = _overload_start != 0;
	// An overload shows once it has lasted 1 ms armed, 250 ms disarmed; that
	// moment counts as a change, so the LED does not wait for another one.
	const bool show_overload = overload && now - _overload_start >= (isArmed() ? 1000u : 250000u);

	if (changed || show_overload != _last_overload) {
		uint8_t mode = led_control_s::MODE_OFF;
		uint8_t color = led_control_s::COLOR_OFF;
		bool set = true;

		if (isArmed()) {
			mode = show_overload ? led_control_s::MODE_BLINK_FAST : led_control_s::MODE_ON;
			color = led_control_s::COLOR_PURPLE;

		} else if (show_overload) {
			mode = led_control_s::MODE_BLINK_FAST;
			color = led_control_s::COLOR_PURPLE;

		} else if (!_vehicle_status.pre_flight_checks_pass) {
			mode = led_control_s::MODE_BLINK_FAST;
			color = led_control_s::COLOR_RED;

		} else if (_arm_state_machine.getArmState() == vs::ARMING_STATE_STANDBY) {
			mode = led_control_s::MODE_BREATHE;

		} else if (_arm_state_machine.getArmState() == vs::ARMING_STATE_INIT) {
			// In the init state the LED keeps what it shows.
			set = false;

		} else {
			mode = led_control_s::MODE_BLINK_NORMAL;
			color = led_control_s::COLOR_RED;
		}

		// Steady and breathing light take their colour from here, with the failsafe first and the
		// battery before the position. This replaces the purple chosen above for an armed vehicle,
		// which stays only for the fast overload blink.
		if (mode == led_control_s::MODE_ON || mode == led_control_s::MODE_BREATHE) {
			if (_vehicle_status.failsafe) {
				color = led_control_s::COLOR_PURPLE;

			} else if (_battery_warning == battery_status_s::BATTERY_WARNING_LOW) {
				color = led_control_s::COLOR_AMBER;

			} else if (_battery_warning == battery_status_s::BATTERY_WARNING_CRITICAL) {
				color = led_control_s::COLOR_RED;

			} else if (_failsafe_flags.home_position_invalid || _failsafe_flags.global_position_invalid) {
				color = led_control_s::COLOR_BLUE;

			} else {
				color = led_control_s::COLOR_GREEN;
			}
		}

		if (set) {
			feedback.setStatusLed(color, mode);
		}

		_last_overload = show_overload;
	}

	if (!overload) {
		if (_board_led_on) {
			feedback.setBoardLed(false);
			_board_led_on = false;
		}

	} else if (now - _led_overload_toggle >= 50000) {
		// Toggles at most every 50 ms, which is up to ten flashes per second; slower cycles make
		// it flash more slowly.
		_board_led_on = !_board_led_on;
		feedback.setBoardLed(_board_led_on);
		_led_overload_toggle = now;
	}
}

// Takes at most one command and one action per cycle. With a handler both go to it, and a true
// answer asks for a publication; without one, a command for this vehicle gets an unsupported ack
// and an action a warning in the log.
void Commander::handleCommands()
{
	CommandHandler *handler = _command_handler.load();

	if (_vehicle_command_sub.updated()) {
		// Has to be read before copy(), which moves the generation on. Each message adds one, so a
		// step from 7 to 9 means that one was lost.
		const uint32_t last_generation = _vehicle_command_sub.get_last_generation();
		vehicle_command_s cmd;

		if (_vehicle_command_sub.copy(&cmd)) {
			if (_vehicle_command_sub.get_last_generation() != last_generation + 1) {
				TAV_ERR("vehicle_command lost, generation %u -> %u", static_cast<unsigned>(last_generation),
					static_cast<unsigned>(_vehicle_command_sub.get_last_generation()));
			}

			if (handler != nullptr) {
				if (handler->handleCommand(*this, cmd)) {
					_status_changed = true;
				}

			} else if (cmd.target_system == _vehicle_status.system_id && cmd.target_component == _vehicle_status.component_id) {
				// Nothing here carries out commands yet: say so rather than stay silent.
				vehicle_command_ack_s ack{};
				ack.command = cmd.command;
				ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED;
				// The sender of the command becomes the target of the ack, so the answer finds its
				// way back.
				ack.target_system = cmd.source_system;
				ack.target_component = cmd.source_component;
				ack.timestamp = hrt_absolute_time();
				_vehicle_command_ack_pub.publish(ack);
			}
		}
	}

	if (_action_request_sub.updated()) {
		const uint32_t last_generation = _action_request_sub.get_last_generation();
		action_request_s action;

		if (_action_request_sub.copy(&action)) {
			if (_action_request_sub.get_last_generation() != last_generation + 1) {
				TAV_ERR("action_request lost, generation %u -> %u", static_cast<unsigned>(last_generation),
					static_cast<unsigned>(_action_request_sub.get_last_generation()));
			}

			if (handler != nullptr) {
				if (handler->handleAction(*this, action)) {
					_status_changed = true;
				}

			} else {
				TAV_WARN("action %u not carried out: no command handling", static_cast<unsigned>(action.action));
			}
		}
	}
}

void Commander::printRejectMode(uint8_t nav_state)
{
	const hrt_abstime now = hrt_absolute_time();

	// At most one message per second, so repeated requests do not flood the log. The 0 means that
	// nothing was printed yet, and the first rejection is shown even right after start-up.
	if (_last_print_mode_reject_time != 0 && now - _last_print_mode_reject_time < second) {
		return;
	}

	const char *name = mode_util::navStateName(nav_state);
	mavlink_log_critical(&_mavlink_log_pub, "Switching to %s is currently not available\t", name);
	TAV_WARN("Switching to %s is currently not available", name);
	events::send(27280279, {LogLevel::Critical, LogLevelInternal::Info}, "Switching to mode is currently not available",
		     mode_util::getCustomMode(nav_state), static_cast<uint8_t>(mode_util::navigationModeEvent(nav_state)));
	message(StatusFeedback::Message::Negative);
	_last_print_mode_reject_time = now;
}

void Commander::workerThreadFinished()
{
	// A result of 0 is success; anything else gives the negative feedback.
	const int ret = _worker_thread.takeResult();
	message(ret == 0 ? StatusFeedback::Message::Positive : StatusFeedback::Message::Negative);

	// Calibration ends with the job whether it succeeded or not. While the flag is set, cycle()
	// does not try to leave the init state, so it must not be left behind.
	if (_vehicle_status.calibration_enabled) {
		_vehicle_status.calibration_enabled = false;
		_actuator_armed.in_esc_calibration_mode = false;
	}

	_status_changed = true;
}

// Compares with the armed state saved at the end of the previous cycle, so it notices an arming or
// disarming by whichever route it came: a timer, a failsafe or a command.
void Commander::armingEdges(hrt_abstime now)
{
	const bool armed = isArmed();

	if (armed != _was_armed) {
		_status_changed = true;
	}

	if (_was_armed && !armed) {
		int32_t uuid = 0;

		if (readInt(_param_flight_uuid, uuid)) {
			uuid++;
			// The flight number goes up by one per disarm and is stored without a notification,
			// since no module needs to reload its parameters for it.
			param_set_no_notification(_param_flight_uuid, &uuid);
		}

		// Starts the five seconds in which arm() lets the arming switch skip the checks.
		_last_disarmed_timestamp = now;
		_user_mode_intention.onDisarm();
		_vehicle_status.takeoff_time = 0;
	}

	// Arming in the air gives no takeoff edge in landDetectorUpdate(). Without this line
	// autoDisarm() would treat the flight as an arming without takeoff and try to disarm after the
	// preflight delay.
	if (!_was_armed && armed && !_vehicle_land_detected.landed) {
		_have_taken_off_since_arming = true;
	}

	if (!armed) {
		_have_taken_off_since_arming = false;
	}
}

// Setting 1 follows the safety button, setting 2 turns on 5 s after the loop started, and each
// other value keeps prearming off.
bool Commander::getPrearmState(hrt_abstime now) const
{
	switch (_param_com_prearm_mode.get()) {
	case 1: return _vehicle_status.safety_button_available && _vehicle_status.safety_off;

	case 2: return now - _boot_timestamp > 5 * second;

	default: return false;
	}
}

// Sends the three messages with one common time. The armed flag is brought up to date first,
// because the control mode is computed from it.
void Commander::publish(hrt_abstime now)
{
	const uint8_t arming_state = _arm_state_machine.getArmState();
	_actuator_armed.ready_to_arm = arming_state == vs::ARMING_STATE_STANDBY || arming_state == vs::ARMING_STATE_ARMED;
	_actuator_armed.armed = arming_state == vs::ARMING_STATE_ARMED;
	_actuator_armed.timestamp = now;
	_actuator_armed_pub.publish(_actuator_armed);

	// arm() and disarm() read the flags computed here, so between two publications they judge by
	// the mode that was last published.
	mode_util::getVehicleControlMode(_actuator_armed.armed, _vehicle_status.nav_state, _vehicle_status.vehicle_type,
					 _offboard_control_mode_sub.get(), _vehicle_control_mode);
	_vehicle_control_mode.timestamp = now;
	_vehicle_control_mode_pub.publish(_vehicle_control_mode);

	_vehicle_status.arming_state = arming_state;
	_vehicle_status.timestamp = now;
	_vehicle_status_pub.publish(_vehicle_status);
	_last_status_publication = now;
}

bool Commander::commandWaiting()
{
	return _vehicle_command_sub.updated() || _action_request_sub.updated();
}

void Commander::cycle()
{
	perf_begin(_loop_perf);
	// Saved before the first step, so that the comparison further down sees changes made anywhere
	// in this cycle.
	const actuator_armed_s armed_before = _actuator_armed;
	const hrt_abstime now = hrt_absolute_time();

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParameters();
		_arm_authorization.updateParams();
		_status_changed = true;
	}

	_vehicle_status.avoidance_system_required = _param_com_obs_avoid.get();

	systemPowerUpdate();
	landDetectorUpdate();
	vtolStatusUpdate();

	HomeKeeping *home = _home_position.load();

	if (home != nullptr) {
		home->update(_param_com_home_en.get(), !isArmed() && _vehicle_land_detected.landed);
	}

	// Follows landDetectorUpdate(), so the timer works with the newest landed state.
	autoDisarm(now);
	// Taken from the flags of the last check run, which can be up to one interval old.
	_battery_warning = _failsafe_flags.battery_warning;

	// Leaving the init state needs the preflight checks to pass. A failed attempt is simply
	// repeated on the next cycle, but not during a calibration.
	if (!_vehicle_status.calibration_enabled && _arm_state_machine.getArmState() == vs::ARMING_STATE_INIT) {
		_arm_state_machine.arming_state_transition(_vehicle_status, vs::ARMING_STATE_STANDBY, _actuator_armed,
				_health_and_arming_checks, true, &_mavlink_log_pub, arm_disarm_reason_t::transition_to_standby);
	}

	// An approval repeats the stored attempt. If the authorization has gone idle instead, the
	// attempt is dropped, so that it cannot arm the vehicle much later.
	if (_arm_authorization.update(now) && _arm_awaiting_authorization && !isArmed()) {
		arm(_awaiting_arm_reason);

	} else if (_arm_authorization.state() == ArmAuthorization::State::Idle) {
		_arm_awaiting_authorization = false;
	}

	missionResultCheck();
	manualControlCheck();
	offboardControlCheck();
	dataLinkCheck(now);

	const bool mode_or_failsafe_changed = handleModeIntentionAndFailsafe(now);

	// Comes after the mode selection, since the answer of canArm() depends on the mode. A change
	// runs the checks at once; without one they wait for the interval.
	if (now - _last_health_and_arming_check >= CHECKS_INTERVAL || _status_changed || mode_or_failsafe_changed) {
		_last_health_and_arming_check = now;
		perf_begin(_preflight_check_perf);
		_health_and_arming_checks.update(false);
		perf_end(_preflight_check_perf);
		const bool pass = _health_and_arming_checks.canArm(_vehicle_status.nav_state);

		if (pass != _vehicle_status.pre_flight_checks_pass) {
			_vehicle_status.pre_flight_checks_pass = pass;
			_status_changed = true;
		}
	}

	// Handled after the checks, so that an arming command meets their latest results.
	handleCommands();

	if (_worker_thread.hasFinished()) {
		workerThreadFinished();
	}

	// Stands after the commands and before the publication: a command that arms or disarms is then
	// accounted for in the status sent in the same cycle.
	armingEdges(now);
	_actuator_armed.prearmed = getPrearmState(now);

	const bool armed_changed = armed_before.armed != _actuator_armed.armed
				   || armed_before.prearmed != _actuator_armed.prearmed
				   || armed_before.ready_to_arm != _actuator_armed.ready_to_arm
				   || armed_before.lockdown != _actuator_armed.lockdown
				   || armed_before.manual_lockdown != _actuator_armed.manual_lockdown
				   || armed_before.force_failsafe != _actuator_armed.force_failsafe
				   || armed_before.in_esc_calibration_mode != _actuator_armed.in_esc_calibration_mode;

	// Besides the regular interval, each change is sent at once, so that a disarm or kill does not
	// wait. The 0 makes the very first cycle publish.
	if (now - _last_status_publication >= STATUS_INTERVAL || _status_changed || mode_or_failsafe_changed
	    || armed_changed || _arm_state_machine.getArmState() != _vehicle_status.arming_state
	    || _last_status_publication == 0) {
		publish(now);
	}

	StatusFeedback *feedback = _feedback.load();

	if (feedback != nullptr) {
		updateTunes(*feedback);
		// A new feedback shows the state at once.
		controlStatusLeds(*feedback, now, _status_changed || feedback != _last_feedback);
	}

	_last_feedback = feedback;

	_was_armed = isArmed();
	// Cleared only here, after the checks, the publication and the LEDs have used it.
	_status_changed = false;
	perf_end(_loop_perf);
}

void Commander::run()
{
	_board_feedback.init();
	// The reference for the home position delay, the age test of mission results and the timed
	// prearming, so it has to be set before the first cycle.
	_boot_timestamp = hrt_absolute_time();

	// A command or action left from before the start is not carried out now.
	vehicle_command_s stale_command;
	action_request_s stale_action;
	// Reading them here also brings the generation up to date that handleCommands() compares with.
	_vehicle_command_sub.update(&stale_command);
	_action_request_sub.update(&stale_action);

	while (!should_exit()) {
		cycle();

		// As handleCommands() takes one message of each kind per cycle, the pause is skipped while
		// more are waiting.
		if (!commandWaiting()) {
			usleep(CYCLE_INTERVAL);
		}
	}

	StatusFeedback *feedback = _feedback.load();

	if (feedback != nullptr) {
		feedback->setStatusLed(led_control_s::COLOR_WHITE, led_control_s::MODE_OFF);
	}

	_board_feedback.deinit();
}

int Commander::print_status()
{
	TAV_INFO("Arm state: %s", ArmStateMachine::getArmStateName(_arm_state_machine.getArmState()));
	TAV_INFO("navigation mode: %s", mode_util::navStateName(_vehicle_status.nav_state));
	TAV_INFO("user intended navigation mode: %s", mode_util::navStateName(_vehicle_status.nav_state_user_intention));
	// Counts each action but None, so a mere warning also shows as yes.
	TAV_INFO("in failsafe: %s", _selected_action != Action::None ? "yes" : "no");
	perf_print_counter(_loop_perf);
	perf_print_counter(_preflight_check_perf);
	return 0;
}

namespace
{

// The options of start (argv[0] is the verb): -h for HIL. False on any other.
bool parseStartOptions(int argc, char *argv[], bool &hil)
{
	hil = false;

	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-h") != 0) {
			return false;
		}

		hil = true;
	}

	return true;
}

} // namespace

int Commander::task_spawn(int argc, char *argv[])
{
	bool hil = false;

	// Parsed here only to turn down a wrong option before a task exists; instantiate() parses
	// again to get the HIL flag.
	if (!parseStartOptions(argc, argv, hil)) {
		print_usage("unknown option");
		return -1;
	}

	_task_id = tav_task_spawn_cmd("commander", SCHED_DEFAULT, TASK_PRIORITY, TASK_STACK, run_trampoline, argv);

	if (_task_id < 0) {
		// Reduces each negative error code to -1, so there is one value for having no task.
		_task_id = -1;
		return -1;
	}

	// 500 looks, 2 ms apart.
	return wait_until_running(1000);
}

Commander *Commander::instantiate(int argc, char *argv[])
{
	bool hil = false;
	// A wrong option gives a null pointer, and no object is created.
	return parseStartOptions(argc, argv, hil) ? new Commander(hil) : nullptr;
}

int Commander::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage(is_running() ? "unknown command" : "not running");
}

int Commander::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("commander", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the module");
	PRINT_MODULE_USAGE_PARAM_FLAG('h', "Enable HIL mode", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the module");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

extern "C" int commander_main(int argc, char *argv[])
{
	return Commander::main(argc, argv);
}

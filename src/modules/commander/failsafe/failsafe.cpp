/*
 * Turns the failsafe flags and the user's parameters into a series of rule checks, run each cycle
 * by checkStateAndMode. Every rule hands checkFailsafe an id, its previous and present state and
 * the options that say which action to take, when it clears and whether the pilot may take over.
 * The from...Param functions translate parameter values into those options or actions.
 * updateArmingState has to run first, because later rules use the arming time and the record of
 * whether manual control was missing at arming. The mode fallback comes last and covers a mode
 * that can no longer run.
 */
#include "failsafe.hpp"

#include <circuit_breaker/circuit_breaker.h>
#include <stddef.h>
#include <uORB/topics/battery_status.h>

using vs = vehicle_status_s;
using Action = FailsafeBase::Action;
using ActionOptions = FailsafeBase::ActionOptions;
using ClearCondition = FailsafeBase::ClearCondition;
using Cause = FailsafeBase::Cause;
using UserTakeoverAllowed = FailsafeBase::UserTakeoverAllowed;

// A rule keyed to a flag uses the flag's byte position in the record as its
// id, so that every flag has its own slot; the own ids follow them.
#define CHECK_FAILSAFE(status_flags, flag, options) \
	checkFailsafe(static_cast<int>(offsetof(failsafe_flags_s, flag)), lastStatusFlags().flag, (status_flags).flag, (options))

// A flag at byte 90 or beyond could share an id with one of the own rules, and the two would then
// overwrite each other's state. Just this flag's offset is tested, so a flag placed after it is
// not covered.
static_assert(offsetof(failsafe_flags_s, fd_motor_failure) < 90, "flag ids overlap the rules' own ids");

namespace
{

constexpr int32_t rc_in_mode_disabled = 4;

// Bits of one parameter, each excusing the loss of manual control in its own modes: 5 = 1 + 4
// covers mission and offboard, but not hold.
enum RcLossExceptionBits : int32_t {
	rcl_except_mission = 1 << 0,
	rcl_except_hold = 1 << 1,
	rcl_except_offboard = 1 << 2,
};

// Converting a negative float to an unsigned type is undefined, so negative values and NaN give 0;
// 1.5 gives 1500000.
hrt_abstime secondsToUs(float seconds) { return seconds > 0.f ? static_cast<hrt_abstime>(seconds * 1e6f) : 0; }

} // namespace

// Shared by the RC loss and ground station loss rules. Values without a case, such as 0 and 4,
// mean no action.
ActionOptions Failsafe::fromNavDllOrRclActParam(int32_t param_value)
{
	switch (param_value) {
	case 1: return ActionOptions(Action::Hold);

	// The return continues when the link comes back, until the mode changes or the vehicle
	// disarms; otherwise a flickering link would start and stop it repeatedly.
	case 2: return ActionOptions(Action::RTL).clearOn(ClearCondition::OnModeChangeOrDisarm);

	case 3: return ActionOptions(Action::Land);

	// Termination cannot be undone in flight, so it neither clears nor yields to the pilot.
	case 5:
		return ActionOptions(Action::Terminate).clearOn(ClearCondition::Never)
		       .allowUserTakeover(UserTakeoverAllowed::Never);

	case 6: return ActionOptions(Action::Disarm).allowUserTakeover(UserTakeoverAllowed::Never);

	default: return ActionOptions(Action::None);
	}
}

// An unknown value still warns, unlike the link loss mapping, where it means no action.
ActionOptions Failsafe::fromGfActParam(int32_t param_value)
{
	switch (param_value) {
	case 0: return ActionOptions(Action::None);

	// Stick movement does not end this hold, a mode switch does. It also outlasts the breach, or
	// the vehicle could leave again the moment it is back inside.
	case 2:
		return ActionOptions(Action::Hold).clearOn(ClearCondition::OnModeChangeOrDisarm)
		       .allowUserTakeover(UserTakeoverAllowed::AlwaysModeSwitchOnly);

	case 3: return ActionOptions(Action::RTL).clearOn(ClearCondition::OnModeChangeOrDisarm);

	case 4:
		return ActionOptions(Action::Terminate).clearOn(ClearCondition::Never)
		       .allowUserTakeover(UserTakeoverAllowed::Never);

	case 5: return ActionOptions(Action::Land);

	default: return ActionOptions(Action::Warn);
	}
}

// Here 0 warns, and values outside 0 to 2, such as -1, switch the reaction off.
ActionOptions Failsafe::fromImbalancedPropActParam(int32_t param_value)
{
	switch (param_value) {
	case 0: return ActionOptions(Action::Warn);

	case 1: return ActionOptions(Action::RTL).clearOn(ClearCondition::OnModeChangeOrDisarm);

	case 2: return ActionOptions(Action::Land).clearOn(ClearCondition::OnModeChangeOrDisarm);

	default: return ActionOptions(Action::None);
	}
}

ActionOptions Failsafe::fromActuatorFailureActParam(int32_t param_value)
{
	switch (param_value) {
	case 1: return ActionOptions(Action::Hold);

	case 2: return ActionOptions(Action::Land).clearOn(ClearCondition::OnModeChangeOrDisarm);

	case 3: return ActionOptions(Action::RTL).clearOn(ClearCondition::OnModeChangeOrDisarm);

	case 4: return ActionOptions(Action::Terminate).clearOn(ClearCondition::Never);

	default: return ActionOptions(Action::Warn);
	}
}

// Zero is already a return to launch; a warning alone needs a value outside 0 to 2, such as -1.
ActionOptions Failsafe::fromQuadchuteActParam(int32_t param_value)
{
	switch (param_value) {
	case 0: return ActionOptions(Action::RTL).clearOn(ClearCondition::OnModeChangeOrDisarm);

	case 1: return ActionOptions(Action::Land).clearOn(ClearCondition::OnModeChangeOrDisarm);

	case 2: return ActionOptions(Action::Hold).clearOn(ClearCondition::OnModeChangeOrDisarm);

	default: return ActionOptions(Action::Warn);
	}
}

// Besides the action it replaces the caller's mode, so that checkModeFallback can go on to test
// whether the substitute itself can run.
Action Failsafe::fromOffboardLossActParam(int32_t param_value, uint8_t &user_intended_mode)
{
	switch (param_value) {
	case 1: user_intended_mode = vs::NAVIGATION_STATE_ALTCTL; return Action::FallbackAltCtrl;

	case 2: user_intended_mode = vs::NAVIGATION_STATE_STAB; return Action::FallbackStab;

	case 3: user_intended_mode = vs::NAVIGATION_STATE_AUTO_RTL; return Action::RTL;

	case 4: user_intended_mode = vs::NAVIGATION_STATE_AUTO_LAND; return Action::Land;

	case 5: user_intended_mode = vs::NAVIGATION_STATE_AUTO_LOITER; return Action::Hold;

	case 6: user_intended_mode = vs::NAVIGATION_STATE_TERMINATION; return Action::Terminate;

	// No mode stands for disarming, so the argument keeps its value and the caller has to return
	// at once.
	case 7: return Action::Disarm;

	default: user_intended_mode = vs::NAVIGATION_STATE_POSCTL; return Action::FallbackPosCtrl;
	}
}

ActionOptions Failsafe::fromBatteryWarningActParam(int32_t param_value, uint8_t battery_warning)
{
	switch (battery_warning) {
	case battery_status_s::BATTERY_WARNING_CRITICAL: {
			// The two levels differ for value 3: return at critical, land at emergency. Values 1
			// and 2 choose return or land at both levels, and others just warn.
			const Action action = param_value == 1 || param_value == 3 ? Action::RTL
					      : param_value == 2 ? Action::Land : Action::Warn;
			return ActionOptions(action).causedBy(Cause::BatteryCritical);
		}

	case battery_status_s::BATTERY_WARNING_EMERGENCY: {
			const Action action = param_value == 1 ? Action::RTL
					      : param_value == 2 || param_value == 3 ? Action::Land : Action::Warn;
			return ActionOptions(action).causedBy(Cause::BatteryEmergency);
		}

	default:
		return ActionOptions(Action::Warn).causedBy(Cause::BatteryLow);
	}
}

void Failsafe::updateArmingState(const hrt_abstime &now, bool armed, const failsafe_flags_s &status_flags)
{
	// Takes the start time on the change to armed, not on every armed cycle, or the time since
	// arming would stay at zero.
	if (!_was_armed && armed) {
		_armed_time = now;
		_manual_control_lost_at_arming = status_flags.manual_control_signal_lost;

	} else if (!armed) {
		_armed_time = 0;
		_manual_control_lost_at_arming = status_flags.manual_control_signal_lost;
	}

	_was_armed = armed;

	// Once manual control has been seen the excuse is gone. A vehicle armed without RC is excused;
	// if RC connects in flight and is then lost, that loss counts.
	if (!status_flags.manual_control_signal_lost) {
		_manual_control_lost_at_arming = false;
	}
}

// For rules that are not a single flag and so have no entry in lastStatusFlags. The stored state
// is updated after the check, because writing it earlier would hide the change from checkFailsafe.
void Failsafe::checkOwn(int caller_id, bool &last_state, bool cur_state, const ActionOptions &options)
{
	checkFailsafe(caller_id, last_state, cur_state, options);
	last_state = cur_state;
}

void Failsafe::checkStateAndMode(const hrt_abstime &now, const State &state, const failsafe_flags_s &status_flags)
{
	updateArmingState(now, state.armed, status_flags);

	const uint8_t mode = state.user_intended_mode;
	const bool in_mission = mode == vs::NAVIGATION_STATE_AUTO_MISSION;
	const bool in_hold_or_takeoff = mode == vs::NAVIGATION_STATE_AUTO_LOITER || mode == vs::NAVIGATION_STATE_AUTO_TAKEOFF
					|| mode == vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF;

	// A VTOL taking off in forward flight must not turn back for a lost link.
	const bool in_forward_flight = state.vehicle_type == vs::VEHICLE_TYPE_FIXED_WING || state.vtol_in_transition_mode;
	// Ends as soon as the mission is finished or the vehicle is back in hover, and excuses both
	// the RC and the ground station link.
	const bool ignore_link_loss = mode == vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF && in_forward_flight
				      && !state.mission_finished;

	const int32_t rcl_except = _param_com_rcl_except.get();
	// Each exception bit counts just in its own modes, while the VTOL case and a vehicle armed
	// without RC are excused whatever the parameter says.
	const bool rc_loss_excepted = (in_mission && (rcl_except & rcl_except_mission))
				      || (in_hold_or_takeoff && (rcl_except & rcl_except_hold))
				      || (mode == vs::NAVIGATION_STATE_OFFBOARD && (rcl_except & rcl_except_offboard))
				      || ignore_link_loss || _manual_control_lost_at_arming;
	const bool rc_disabled = _param_com_rc_in_mode.get() == rc_in_mode_disabled;

	if (!rc_disabled && !rc_loss_excepted) {
		CHECK_FAILSAFE(status_flags, manual_control_signal_lost,
			       fromNavDllOrRclActParam(_param_nav_rcl_act.get()).causedBy(Cause::ManualControlLoss));
	}

	// Zero switches the rule off. The landing modes are left out because a vehicle that is already
	// landing should not be pulled into another action.
	if (_param_nav_dll_act.get() != 0 && !ignore_link_loss && mode != vs::NAVIGATION_STATE_AUTO_LAND
	    && mode != vs::NAVIGATION_STATE_AUTO_PRECLAND) {
		CHECK_FAILSAFE(status_flags, gcs_connection_lost,
			       fromNavDllOrRclActParam(_param_nav_dll_act.get()).causedBy(Cause::GCSConnectionLoss));
	}

	if (in_mission || in_hold_or_takeoff) {
		CHECK_FAILSAFE(status_flags, vtol_fixed_wing_system_failure, fromQuadchuteActParam(_param_com_qc_act.get()));
	}

	if (in_mission) {
		CHECK_FAILSAFE(status_flags, mission_failure, ActionOptions(Action::RTL));

		// A finished mission without any link to a pilot returns.
		const bool rc_off_in_mission = rc_disabled || (rcl_except & rcl_except_mission);

		// Reached just when neither link rule would react: RC is off or excused, and the ground
		// station rule is disabled. Without it the vehicle would stay at the end of its mission
		// with nobody able to call it back.
		if (rc_off_in_mission && _param_nav_dll_act.get() == 0 && state.mission_finished) {
			checkOwn(_caller_id_mission_control_lost, _last_state_mission_control_lost,
				 status_flags.gcs_connection_lost, ActionOptions(Action::RTL));
		}
	}

	// The return goes on after the wind drops, so gusts around the limit do not make the vehicle
	// turn back and forth.
	CHECK_FAILSAFE(status_flags, wind_limit_exceeded,
		       ActionOptions(Action::RTL).clearOn(ClearCondition::OnModeChangeOrDisarm).cannotBeDeferred());
	CHECK_FAILSAFE(status_flags, flight_time_limit_exceeded, ActionOptions(Action::RTL).cannotBeDeferred());

	if (mode == vs::NAVIGATION_STATE_AUTO_LOITER || in_mission) {
		CHECK_FAILSAFE(status_flags, local_position_accuracy_low, ActionOptions(Action::RTL));
	}

	CHECK_FAILSAFE(status_flags, primary_geofence_breached, fromGfActParam(_param_gf_action.get()).cannotBeDeferred());
	CHECK_FAILSAFE(status_flags, battery_low_remaining_time, ActionOptions(Action::RTL).causedBy(Cause::BatteryLow));
	CHECK_FAILSAFE(status_flags, battery_unhealthy, ActionOptions(Action::Warn));

	const uint8_t level = status_flags.battery_warning;
	const int32_t low_bat_act = _param_com_low_bat_act.get();
	// Each level has its own id and stored state. When the battery goes from low to critical, the
	// low rule becomes false and the critical rule newly true, so the stronger action is triggered
	// as a fresh event.
	checkOwn(_caller_id_battery_warning_critical, _last_state_battery_warning_critical,
		 level == battery_status_s::BATTERY_WARNING_CRITICAL, fromBatteryWarningActParam(low_bat_act, level));
	checkOwn(_caller_id_battery_warning_emergency, _last_state_battery_warning_emergency,
		 level == battery_status_s::BATTERY_WARNING_EMERGENCY, fromBatteryWarningActParam(low_bat_act, level));
	checkOwn(_caller_id_battery_warning_low, _last_state_battery_warning_low,
		 level == battery_status_s::BATTERY_WARNING_LOW, fromBatteryWarningActParam(low_bat_act, level));

	// The times are unsigned, so the comparison keeps the difference from wrapping to a huge value
	// that would end the arming windows at once.
	const hrt_abstime armed_for = state.armed && now > _armed_time ? now - _armed_time : 0;
	const hrt_abstime spoolup = secondsToUs(_param_com_spoolup_time.get());

	// With a spool-up time of 1 s and a take-off window of 3 s, an ESC failure disarms in the
	// first second and a critical failure during the first 4 s; after that the critical failure
	// terminates or, with the breaker set, warns.
	if (state.armed && armed_for < spoolup) {
		CHECK_FAILSAFE(status_flags, fd_esc_arming_failure, ActionOptions(Action::Disarm).cannotBeDeferred());
	}

	// Right after arming a critical failure is a failed take-off: disarming
	// on the ground is safer than terminating.
	if (state.armed && armed_for < secondsToUs(_param_com_spoolup_time.get() + _param_com_lkdown_tko.get())) {
		CHECK_FAILSAFE(status_flags, fd_critical_failure, ActionOptions(Action::Disarm).cannotBeDeferred());

	} else if (_param_cbrk_flightterm.get() == CBRK_FLIGHTTERM_KEY) {
		CHECK_FAILSAFE(status_flags, fd_critical_failure, ActionOptions(Action::Warn));

	} else {
		CHECK_FAILSAFE(status_flags, fd_critical_failure, ActionOptions(Action::Terminate).cannotBeDeferred());
	}

	CHECK_FAILSAFE(status_flags, fd_imbalanced_prop, fromImbalancedPropActParam(_param_com_imb_prop_act.get()));
	CHECK_FAILSAFE(status_flags, fd_motor_failure, fromActuatorFailureActParam(_param_com_actuator_failure_act.get()));

	// None means that the intended mode can run, which makes the rule's state false. Otherwise the
	// pilot may take over at any time, since the fallback replaces a mode the pilot chose.
	const Action fallback = checkModeFallback(status_flags, mode);
	checkOwn(_caller_id_mode_fallback, _last_state_mode_fallback, fallback != Action::None,
		 ActionOptions(fallback).allowUserTakeover(UserTakeoverAllowed::Always).cannotBeDeferred());
}

// Follows a chain of substitutes: each step may replace the local mode, and the next one tests the
// replacement. The last action chosen is returned, and the caller's mode is not changed.
Action Failsafe::checkModeFallback(const failsafe_flags_s &status_flags, uint8_t user_intended_mode) const
{
	Action action = Action::None;
	uint8_t mode = user_intended_mode;

	// Applies to modes whose group is in the requirement mask; the loss of the signal means
	// nothing to the others.
	if (status_flags.offboard_control_signal_lost
	    && (status_flags.mode_req_offboard_signal & static_cast<uint32_t>(mode_util::getModeGroup(mode)))) {
		action = fromOffboardLossActParam(_param_com_obl_rc_act.get(), mode);

		// Disarm leaves mode at the one that lost its signal, and the tests below could turn the
		// choice into a return to launch.
		if (action == Action::Disarm) {
			return action;
		}
	}

	// The two tests cascade: if position control cannot run, altitude control is tried in the same
	// pass, and if that fails too the result is stabilized. An offboard loss that chose position
	// or altitude control enters the chain as well.
	if (_param_com_posctl_navl.get() == 0) {
		if (mode == vs::NAVIGATION_STATE_POSCTL && !modeCanRun(status_flags, mode)) {
			action = Action::FallbackAltCtrl;
			mode = vs::NAVIGATION_STATE_ALTCTL;
		}

		if (mode == vs::NAVIGATION_STATE_ALTCTL && !modeCanRun(status_flags, mode)) {
			action = Action::FallbackStab;
			mode = vs::NAVIGATION_STATE_STAB;
		}

	} else if (_param_com_posctl_navl.get() == 1) {
		// Prefers a controlled landing, and falls to descend when landing cannot run either.
		if (mode == vs::NAVIGATION_STATE_POSCTL && !modeCanRun(status_flags, mode)) {
			action = Action::Land;
			mode = vs::NAVIGATION_STATE_AUTO_LAND;

			if (!modeCanRun(status_flags, mode)) {
				action = Action::Descend;
				mode = vs::NAVIGATION_STATE_DESCEND;
			}
		}
	}

	// Overrides any action chosen above if its mode cannot run, and also serves modes without a
	// chain, such as a mission that lost a requirement.
	if (!modeCanRun(status_flags, mode)) {
		return Action::RTL;
	}

	return action;
}

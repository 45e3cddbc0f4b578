/*
 * Holds the arming state and changes it on request. A request is first looked up in the transition
 * table; arming then normally has to pass the health and arming checks, and hardware-in-the-loop
 * simulation relaxes some of the rules. Denials leave the vehicle status untouched and are
 * reported once, either by the checks or here. Accepted changes are written to both _arm_state and
 * the vehicle status, along with the reason and the arming time.
 */
#include "arm_state_machine.hpp"

#include <drivers/drv_hrt.h>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>

using events::tav::enums::arm_disarm_reason_t;
using events::tav::enums::arming_state_t;
using vs = vehicle_status_s;

// Returns string literals, so the caller may keep the pointer and must not free it. An unlisted
// reason gives an empty string, never null, and can be passed straight to a %s format.
const char *armDisarmReasonText(arm_disarm_reason_t reason)
{
	switch (reason) {
	case arm_disarm_reason_t::rc_stick: return "RC";

	case arm_disarm_reason_t::rc_switch: return "RC (switch)";

	case arm_disarm_reason_t::command_internal: return "internal command";

	case arm_disarm_reason_t::command_external: return "external command";

	case arm_disarm_reason_t::mission_start: return "mission start";

	case arm_disarm_reason_t::auto_disarm_land: return "landing";

	case arm_disarm_reason_t::auto_disarm_preflight: return "auto preflight disarming";

	case arm_disarm_reason_t::kill_switch: return "kill-switch";

	case arm_disarm_reason_t::lockdown: return "lockdown";

	case arm_disarm_reason_t::failure_detector: return "failure detector";

	case arm_disarm_reason_t::shutdown: return "shutdown request";

	case arm_disarm_reason_t::unit_test: return "unit tests";

	case arm_disarm_reason_t::rc_button: return "RC (button)";

	case arm_disarm_reason_t::failsafe: return "failsafe";

	default: return "";
	}
}

// Columns: INIT, STANDBY, ARMED, STANDBY_ERROR, SHUTDOWN, IN_AIR_RESTORE.
const bool ArmStateMachine::arming_transitions[vs::ARMING_STATE_MAX][vs::ARMING_STATE_MAX] = {
	/* INIT */           {true, true, false, true, false, false},
	/* STANDBY */        {true, true, true, false, false, false},
	/* ARMED */          {false, true, true, false, false, true},
	/* STANDBY_ERROR */  {true, true, true, true, false, false},
	/* SHUTDOWN */       {true, true, false, true, true, false},
	/* IN_AIR_RESTORE */ {false, false, false, false, false, false},
};

const char *ArmStateMachine::getArmStateName(uint8_t state)
{
	switch (state) {
	case vs::ARMING_STATE_INIT: return "Init";

	case vs::ARMING_STATE_STANDBY: return "Standby";

	case vs::ARMING_STATE_ARMED: return "Armed";

	case vs::ARMING_STATE_STANDBY_ERROR: return "Standby error";

	case vs::ARMING_STATE_SHUTDOWN: return "Shutdown";

	case vs::ARMING_STATE_IN_AIR_RESTORE: return "In-air restore";

	default: return "Unknown";
	}
}

int8_t ArmStateMachine::arming_state_transition(vehicle_status_s &status, uint8_t new_arming_state,
		actuator_armed_s &armed, ArmingChecks &checks, bool fRunPreArmChecks, orb_advert_t *mavlink_log_pub,
		arm_disarm_reason_t calling_reason)
{
	// Leaves before anything is touched: repeating ARMED neither runs the checks nor restarts
	// armed_time, and the stored reasons stay.
	if (new_arming_state == _arm_state) {
		return TRANSITION_NOT_CHANGED;
	}

	// A state outside the table is never valid, whatever the mode.
	bool valid = new_arming_state < vs::ARMING_STATE_MAX && _arm_state < vs::ARMING_STATE_MAX
		     && arming_transitions[new_arming_state][_arm_state];
	// Becomes true when the checks have already explained the denial, which keeps the generic
	// message below from being sent on top.
	bool feedback_provided = false;
	const bool hil = status.hil_state == vs::HIL_STATE_ON;

	// The checks run only for a transition the table allows. INIT to ARMED is false in the table,
	// for instance, so it is denied without running them; the vehicle has to reach STANDBY first.
	// Restoring in the air skips them.
	if (valid && new_arming_state == vs::ARMING_STATE_ARMED && fRunPreArmChecks
	    && !hil && _arm_state != vs::ARMING_STATE_IN_AIR_RESTORE) {
		// Forced, so that the checks send their reasons again for every denied
		// request, not only when their results changed since the last report.
		checks.update(true);

		if (!checks.canArm(status.nav_state)) {
			// The checks have reported their reasons themselves.
			valid = false;
			feedback_provided = true;
		}
	}

	if (hil) {
		// Outputs stay at their disarmed values while a simulator flies the vehicle.
		armed.lockdown = true;

		// This happens after the table lookup, so the lookup used STANDBY_ERROR as the current
		// state, while everything below sees STANDBY.
		if (_arm_state == vs::ARMING_STATE_STANDBY_ERROR) {
			_arm_state = vs::ARMING_STATE_STANDBY;
		}

		// Overrides the table in simulation: SHUTDOWN to STANDBY is normally denied but passes
		// here.
		if (new_arming_state == vs::ARMING_STATE_STANDBY) {
			valid = true;
		}
	}

	if (!valid) {
		if (!feedback_provided) {
			const char *from = getArmStateName(_arm_state);
			const char *to = getArmStateName(new_arming_state);
			mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, mavlink_log_pub, "Transition denied: %s to %s\t", from, to);
			tav_log_modulename(TAV_LOG_LEVEL_WARN, "ArmStateMachine", "Transition denied: %s to %s\t", from, to);
			events::send(29684317, {events::LogLevel::Critical, events::LogLevelInternal::Critical},
				     "Invalid arming transition from {1} to {2}",
				     static_cast<arming_state_t>(_arm_state), static_cast<arming_state_t>(new_arming_state));
		}

		return TRANSITION_DENIED;
	}

	// Both flags are taken before _arm_state is overwritten, since the comparison needs the old
	// state.
	const bool was_armed = _arm_state == vs::ARMING_STATE_ARMED;
	const bool now_armed = new_arming_state == vs::ARMING_STATE_ARMED;

	// Only entering or leaving ARMED records a reason; a change such as INIT to STANDBY leaves
	// both reasons as they were.
	if (was_armed && !now_armed) {
		status.latest_disarming_reason = static_cast<uint8_t>(calling_reason);

	} else if (!was_armed && now_armed) {
		status.latest_arming_reason = static_cast<uint8_t>(calling_reason);
	}

	_arm_state = new_arming_state;
	status.arming_state = new_arming_state;
	// Zero means not armed. ARMED to ARMED returned at the top, so this is the moment the current
	// armed period began.
	status.armed_time = now_armed ? hrt_absolute_time() : 0;
	return TRANSITION_CHANGED;
}

#pragma once
// The vehicle's arming state and the rules for changing it: which state may
// follow which, and that arming runs the health and arming checks.
#include "arming_checks.hpp"
#include "commander_enums.hpp"

#include <stdint.h>
#include <uORB/uORB.h>
#include <uORB/topics/actuator_armed.h>
#include <uORB/topics/vehicle_status.h>

// The text of an arm or disarm reason, as in "Armed by %s"; empty outside 1-14.
const char *armDisarmReasonText(events::tav::enums::arm_disarm_reason_t reason);

class ArmStateMachine
{
public:
	// Result of a transition request.
	static constexpr int8_t TRANSITION_CHANGED = 1;
	static constexpr int8_t TRANSITION_NOT_CHANGED = 0;
	static constexpr int8_t TRANSITION_DENIED = -1;

	// Allowed transitions, indexed [new state][current state].
	static const bool arming_transitions[vehicle_status_s::ARMING_STATE_MAX][vehicle_status_s::ARMING_STATE_MAX];

	// Requests new_arming_state. Arming (unless in HIL, from in-air restore
	// or with fRunPreArmChecks false) runs the checks once and needs them to
	// allow arming in status.nav_state. On success the reason goes into
	// latest_arming_reason or latest_disarming_reason and armed_time is set.
	int8_t arming_state_transition(vehicle_status_s &status, uint8_t new_arming_state, actuator_armed_s &armed,
				       ArmingChecks &checks, bool fRunPreArmChecks, orb_advert_t *mavlink_log_pub,
				       events::tav::enums::arm_disarm_reason_t calling_reason);

	// Sets the state without any rule; the in-air restore of the arm command uses it.
	void forceArmState(uint8_t state) { _arm_state = state; }

	uint8_t getArmState() const { return _arm_state; }
	bool isArmed() const { return _arm_state == vehicle_status_s::ARMING_STATE_ARMED; }

	// The state's name; "Unknown" outside the states.
	static const char *getArmStateName(uint8_t state);

private:
	uint8_t _arm_state{vehicle_status_s::ARMING_STATE_INIT};
};

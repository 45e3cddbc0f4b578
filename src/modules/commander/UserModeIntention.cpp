/*
 * Decides whether a requested navigation state becomes the user's intention, using the arming
 * state and the results of the arming checks. An accepted request also updates the state that
 * onDisarm() goes back to, provided that state permits arming.
 */
#include "UserModeIntention.hpp"

#include "mode_util.hpp"

using vs = vehicle_status_s;

UserModeIntention::UserModeIntention(ModuleParams *parent, const vehicle_status_s &vehicle_status,
				     const ArmingChecks &checks)
	: ModuleParams(parent), _vehicle_status(vehicle_status), _checks(checks)
{
}

bool UserModeIntention::change(uint8_t user_intended_nav_state, bool allow_fallback, bool force)
{
	// Set before the decision, so a refused request counts here, while _had_mode_change marks
	// accepted ones only.
	_ever_had_mode_change = true;

	if (!force && _vehicle_status.arming_state == vs::ARMING_STATE_ARMED
	    && !_checks.canRun(user_intended_nav_state)) {
		// With altitude control as fallback the failsafe flies ALTCTL in place of POSCTL.
		const bool altctl_fallback = allow_fallback && _param_com_posctl_navl.get() == 0
					     && user_intended_nav_state == vs::NAVIGATION_STATE_POSCTL
					     && _checks.canRun(vs::NAVIGATION_STATE_ALTCTL);

		if (!altctl_fallback) {
			return false;
		}
	}

	_had_mode_change = true;
	_user_intented_nav_state = user_intended_nav_state;

	const uint32_t group = static_cast<uint32_t>(mode_util::getModeGroup(user_intended_nav_state));

	// The flags hold one bit per mode group. A state whose bit is set would block the next arming,
	// so the earlier state is kept for after disarming.
	if ((_checks.failsafeFlags().mode_req_prevent_arming & group) == 0) {
		_nav_state_after_disarming = user_intended_nav_state;
	}

	return true;
}

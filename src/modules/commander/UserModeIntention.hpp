#pragma once
// The navigation state the user asked for, kept apart from the one in
// effect (which a failsafe may override), and whether a requested change
// is accepted.
#include "arming_checks.hpp"

#include <parameters/module_params.h>
#include <stdint.h>
#include <uORB/topics/vehicle_status.h>

class UserModeIntention : public ModuleParams
{
public:
	UserModeIntention(ModuleParams *parent, const vehicle_status_s &vehicle_status, const ArmingChecks &checks);
	~UserModeIntention() override = default;

	// Asks for a navigation state. Disarmed, or forced, every request is
	// accepted; armed, the state must be able to run (or, with
	// allow_fallback, be POSCTL while ALTCTL can stand in for it).
	bool change(uint8_t user_intended_nav_state, bool allow_fallback = false, bool force = false);

	// The intention returns to the last accepted state that allows arming.
	void onDisarm() { _user_intented_nav_state = _nav_state_after_disarming; }

	uint8_t get() const { return _user_intented_nav_state; }
	bool everHadModeChange() const { return _ever_had_mode_change; }

	// A change was accepted since the last call; clears the mark.
	bool getHadModeChangeAndClear()
	{
		const bool had = _had_mode_change;
		_had_mode_change = false;
		return had;
	}

private:
	const vehicle_status_s &_vehicle_status;
	const ArmingChecks &_checks;

	uint8_t _user_intented_nav_state{vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER};
	uint8_t _nav_state_after_disarming{vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER};
	bool _ever_had_mode_change{false};
	bool _had_mode_change{false};

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::COM_POSCTL_NAVL>) _param_com_posctl_navl
	)
};

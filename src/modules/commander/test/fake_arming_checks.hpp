/*
 * Answers canArm and canRun from masks that a test sets, with valid as a switch that denies both,
 * and records its update calls so that tests can check them.
 */
#pragma once
// Checks whose verdict the test sets: the states that may arm and run.
#include "arming_checks.hpp"
#include "mode_util.hpp"

class FakeArmingChecks : public ArmingChecks
{
public:
	// Members are initialised before this body runs, so the masks written here persist.
	FakeArmingChecks() { mode_util::getModeRequirements(vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, flags); }

	bool update(bool force_reporting) override
	{
		runs++;
		last_forced = force_reporting;
		return false;
	}

	bool canArm(uint8_t nav_state) const override { return valid && (can_arm & mode_util::getModeGroup(nav_state)) != NavModes::None; }
	bool canRun(uint8_t nav_state) const override { return valid && (can_run & mode_util::getModeGroup(nav_state)) != NavModes::None; }
	const failsafe_flags_s &failsafeFlags() const override { return flags; }

	NavModes can_arm{NavModes::All};
	NavModes can_run{NavModes::All};
	bool valid{true};
	int runs{0};
	bool last_forced{false};
	failsafe_flags_s flags{};
};

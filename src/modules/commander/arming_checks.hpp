#pragma once
// What the arming state machine and the mode intention need of the health
// and arming checks: a run of every check, and the verdict of the latest
// run per navigation state.
#include <stdint.h>
#include <uORB/topics/failsafe_flags.h>

class ArmingChecks
{
public:
	virtual ~ArmingChecks() = default;

	// Runs every check once and reports the results; true when a report was sent.
	virtual bool update(bool force_reporting) = 0;

	// The latest run is complete and allows arming in the state.
	virtual bool canArm(uint8_t nav_state) const = 0;

	// The latest run is complete and allows the state to run.
	virtual bool canRun(uint8_t nav_state) const = 0;

	// The flags the checks fill, with the per-mode requirement masks.
	virtual const failsafe_flags_s &failsafeFlags() const = 0;
};

/*
 * Runs a take-off as a state machine plus a climb-speed limit that depends on its state. The two
 * share the ramp progress: updateTakeoffState() zeroes it on entering rampup, updateRamp()
 * advances it, and the next updateTakeoffState() moves on to flight once it reaches 1. Call them
 * in that order each cycle.
 */
#include "Takeoff.hpp"

#include <mathlib/math/Limits.hpp>

namespace
{
constexpr float CONSTANTS_ONE_G = 9.80665f;  // m/s^2
}

void TakeoffHandling::setSpoolupTime(const float seconds)
{
	// A negative time (the parameter store does not enforce the range) is none.
	_spoolup_time_hysteresis.set_hysteresis_time_from(false, static_cast<hrt_abstime>(math::max(seconds, 0.f) * 1e6f));
}

// The floor on the gain prevents division by zero; a gain of 4 gives about -2.45 m/s.
void TakeoffHandling::generateInitialRampValue(const float velocity_p_gain)
{
	// Negative: a downward limit, one g of demand below hover.
	_takeoff_ramp_vz_init = -CONSTANTS_ONE_G / math::max(velocity_p_gain, 0.01f);
}

void TakeoffHandling::updateTakeoffState(const bool armed, const bool landed, const bool want_takeoff,
		const float takeoff_desired_vz, const bool skip_takeoff, const hrt_abstime now_us)
{
	(void)takeoff_desired_vz;
	_spoolup_time_hysteresis.set_state_and_update(armed, now_us);

	// Each step may lead straight into the next.
	switch (_takeoff_state) {
	case TakeoffState::disarmed:
		if (!armed) {
			break;
		}

		_takeoff_state = TakeoffState::spoolup;

	// fall through
	case TakeoffState::spoolup:
		if (!_spoolup_time_hysteresis.get_state()) {
			break;
		}

		_takeoff_state = TakeoffState::ready_for_takeoff;

	// fall through
	case TakeoffState::ready_for_takeoff:
		if (!want_takeoff) {
			break;
		}

		_takeoff_state = TakeoffState::rampup;
		// Without this reset, the 1 left by an earlier take-off would skip the ramp.
		_takeoff_ramp_progress = 0.f;

	// fall through
	case TakeoffState::rampup:
		// Landed is ignored here, since the ramp begins on the ground.
		if (_takeoff_ramp_progress < 1.f) {
			break;
		}

		_takeoff_state = TakeoffState::flight;

	// fall through
	case TakeoffState::flight:
		if (landed) {
			_takeoff_state = TakeoffState::ready_for_takeoff;
		}

		break;
	}

	// Runs after the switch so that disarming overrides every state, and skip_takeoff too.
	if (!armed) {
		_takeoff_state = TakeoffState::disarmed;

	} else if (skip_takeoff) {
		_takeoff_state = TakeoffState::flight;
	}
}

float TakeoffHandling::updateRamp(const float dt, const float takeoff_desired_vz)
{
	float upwards_velocity_limit = takeoff_desired_vz;

	// Relies on the enumerators ascending in take-off order.
	if (_takeoff_state < TakeoffState::rampup) {
		upwards_velocity_limit = _takeoff_ramp_vz_init;
	}

	if (_takeoff_state == TakeoffState::rampup) {
		// A zero ramp time takes the else branch, so it never divides.
		if (_takeoff_ramp_time > dt) {
			_takeoff_ramp_progress += dt / _takeoff_ramp_time;

		} else {
			_takeoff_ramp_progress = 1.f;
		}

		if (_takeoff_ramp_progress < 1.f) {
			upwards_velocity_limit = _takeoff_ramp_vz_init + _takeoff_ramp_progress
						 * (takeoff_desired_vz - _takeoff_ramp_vz_init);
		}
	}

	return upwards_velocity_limit;
}

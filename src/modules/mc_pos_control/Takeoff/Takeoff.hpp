#pragma once

// The take-off sequence of a multicopter: armed, the motors spool up for a
// set time; then, once a take-off is wanted, the upward speed limit ramps
// from a value that gives no thrust at all to the requested climb speed, so
// that the vehicle leaves the ground smoothly; landing returns to ready.

#include <hysteresis/hysteresis.h>
#include <uORB/topics/takeoff_status.h>

#include <stdint.h>

enum class TakeoffState : uint8_t {
	disarmed = takeoff_status_s::TAKEOFF_STATE_DISARMED,
	spoolup = takeoff_status_s::TAKEOFF_STATE_SPOOLUP,
	ready_for_takeoff = takeoff_status_s::TAKEOFF_STATE_READY_FOR_TAKEOFF,
	rampup = takeoff_status_s::TAKEOFF_STATE_RAMPUP,
	flight = takeoff_status_s::TAKEOFF_STATE_FLIGHT
};

class TakeoffHandling
{
public:
	TakeoffHandling() = default;
	~TakeoffHandling() = default;

	// How long the motors spool up after arming (s).
	void setSpoolupTime(float seconds);

	// How long the climb-speed ramp takes (s).
	void setTakeoffRampTime(float seconds) { _takeoff_ramp_time = seconds; }

	// The ramp starts at the downward speed limit that makes the velocity
	// loop (gain velocity_p_gain) ask for no thrust at all.
	void generateInitialRampValue(float velocity_p_gain);

	// Advances the state by the inputs at now_us, through as many states
	// as the inputs allow in one call.
	void updateTakeoffState(bool armed, bool landed, bool want_takeoff, float takeoff_desired_vz, bool skip_takeoff,
				hrt_abstime now_us);

	// Moves the ramp by dt (s); returns the upward speed limit (m/s).
	float updateRamp(float dt, float takeoff_desired_vz);

	TakeoffState getTakeoffState() const { return _takeoff_state; }

private:
	TakeoffState _takeoff_state{TakeoffState::disarmed};

	// True once armed for the spool-up time.
	systemlib::Hysteresis _spoolup_time_hysteresis{false};

	float _takeoff_ramp_time{0.f};
	float _takeoff_ramp_vz_init{0.f};
	float _takeoff_ramp_progress{0.f};
};

/**
 * @file hysteresis.h
 *
 * Debounces a boolean condition: a requested change of state takes effect
 * only after the request has stood for the configured time, with a separate
 * time for each direction. Time comes from the caller.
 */

#pragma once

#include <cstdint>

// Microseconds of the high-resolution timer; the timer's header declares the
// same type (a repeated identical typedef is allowed).
typedef uint64_t hrt_abstime;

namespace systemlib
{

class Hysteresis
{
public:
	// Both delays 0: changes take effect at the next update.
	explicit Hysteresis(bool init_state) :
		_state(init_state),
		_requested_state(init_state)
	{}

	Hysteresis() = delete;

	bool get_state() const { return _state; }

	// How long a request must stand to leave from_state (us).
	void set_hysteresis_time_from(const bool from_state, const hrt_abstime new_hysteresis_time_us);

	// Requests new_state at time now (a request for the current state cancels
	// a pending change; repeating a pending request keeps its start time), then updates.
	void set_state_and_update(const bool new_state, const hrt_abstime &now_us);

	// Completes a pending change whose delay has passed (at exactly the delay, not later).
	void update(const hrt_abstime &now_us);

private:
	hrt_abstime _last_time_to_change_state{0};
	hrt_abstime _time_from_true_us{0};
	hrt_abstime _time_from_false_us{0};

	bool _state;
	bool _requested_state;
};

} // namespace systemlib

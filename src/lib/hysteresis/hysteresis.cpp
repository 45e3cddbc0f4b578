/**
 * @file hysteresis.cpp
 */

#include "hysteresis.h"

namespace systemlib
{

void Hysteresis::set_hysteresis_time_from(const bool from_state, const hrt_abstime new_hysteresis_time_us)
{
	if (from_state) {
		_time_from_true_us = new_hysteresis_time_us;

	} else {
		_time_from_false_us = new_hysteresis_time_us;
	}
}

void Hysteresis::set_state_and_update(const bool new_state, const hrt_abstime &now_us)
{
	if (new_state == _state) {
		// Back to the current state: a pending change is cancelled.
		_requested_state = _state;

	} else if (new_state != _requested_state) {
		// A new request: its delay starts now.
		_requested_state = new_state;
		_last_time_to_change_state = now_us;
	}

	update(now_us);
}

void Hysteresis::update(const hrt_abstime &now_us)
{
	if (_requested_state == _state) {
		return;
	}

	const hrt_abstime delay = _state ? _time_from_true_us : _time_from_false_us;

	// Written as elapsed time, so that a start time near the end of the
	// counter cannot overflow the sum.
	if (now_us >= _last_time_to_change_state && now_us - _last_time_to_change_state >= delay) {
		_state = _requested_state;
	}
}

} // namespace systemlib

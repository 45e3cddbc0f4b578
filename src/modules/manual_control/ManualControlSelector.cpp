/*
 * Re-tests the held sample against the current time before weighing a new one, so a single call
 * can drop a silent source and take its successor. Held and offered samples pass the same test, so
 * a changed mode or timeout also applies to the input already chosen.
 */
#include "ManualControlSelector.hpp"

void ManualControlSelector::updateValidityOfChosenInput(uint64_t now)
{
	if (!isInputValid(_setpoint, now)) {
		// The rest of the setpoint stays, so the invalid one still names the source that was lost.
		_setpoint.valid = false;
		_instance = -1;
	}
}

void ManualControlSelector::updateWithNewInputSample(uint64_t now, const manual_control_setpoint_s &input, int instance)
{
	updateValidityOfChosenInput(now);

	const bool update_existing_input = _setpoint.valid && (input.data_source == _setpoint.data_source);
	const bool start_using_new_input = !_setpoint.valid;

	if (isInputValid(input, now) && (update_existing_input || start_using_new_input)) {
		_setpoint = input;
		_setpoint.valid = true;
		// Freshness is judged by timestamp_sample, so this new stamp doesn't prolong the sample's
		// life.
		_setpoint.timestamp = now;
		_instance = instance;

		// Set once and not cleared on a timeout: in mode 3 other sources stay shut out.
		if (_first_valid_source == manual_control_setpoint_s::SOURCE_UNKNOWN) {
			_first_valid_source = _setpoint.data_source;
		}
	}
}

bool ManualControlSelector::isInputValid(const manual_control_setpoint_s &input, uint64_t now) const
{
	// A sample from the future is as bad as a stale one.
	const bool sample_from_the_past = (now >= input.timestamp_sample);
	const bool sample_newer_than_timeout = (now - input.timestamp_sample < _timeout);

	const bool source_rc = (input.data_source == manual_control_setpoint_s::SOURCE_RC);
	const bool source_mavlink = (input.data_source >= manual_control_setpoint_s::SOURCE_MAVLINK_0
				     && input.data_source <= manual_control_setpoint_s::SOURCE_MAVLINK_5);
	const bool source_first = (_first_valid_source == manual_control_setpoint_s::SOURCE_UNKNOWN)
				  || (input.data_source == _first_valid_source);

	bool allowed = false;

	switch (_rc_in_mode) {
	case 0: allowed = source_rc; break;

	case 1: allowed = source_mavlink; break;

	case 2: allowed = true; break;

	case 3: allowed = source_first; break;

	default: allowed = false; break;
	}

	return sample_from_the_past && sample_newer_than_timeout && allowed;
}

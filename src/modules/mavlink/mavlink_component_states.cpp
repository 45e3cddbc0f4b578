/*
 * Tracks received frames per remote component in a fixed table and derives losses from gaps in the
 * sequence numbers. A slot is free while its received count is 0, and slots are never released, so
 * the used ones stay at the front.
 */
#include "mavlink_component_states.h"

MavlinkComponentStates::Result MavlinkComponentStates::update(uint8_t system_id, uint8_t component_id,
		uint8_t sequence)
{
	for (unsigned i = 0; i < MAX; i++) {
		ComponentState &s = _states[i];

		if (s.system_id == system_id && s.component_id == component_id && s.received_messages > 0) {
			// The gap is taken modulo 256: after 254 the next expected is 255, so receiving 1
			// means 2 missed.
			const uint8_t missed = (uint8_t)(sequence - (uint8_t)(s.last_sequence + 1));
			s.missed_messages += missed;
			s.received_messages++;
			s.last_sequence = sequence;
			_total_lost += missed;
			_total_received++;
			return Result::Counted;
		}
	}

	for (unsigned i = 0; i < MAX; i++) {
		ComponentState &s = _states[i];

		if (s.received_messages == 0) {
			s.system_id = system_id;
			s.component_id = component_id;
			s.received_messages = 1;
			// A first frame has no predecessor, so no loss can be derived from it.
			s.missed_messages = 0;
			s.last_sequence = sequence;
			_total_received++;

			if (i + 1 > _count) {
				_count = i + 1;
			}

			return Result::New;
		}
	}

	return Result::Full;
}

bool MavlinkComponentStates::was_seen(uint8_t system_id, uint8_t component_id) const
{
	for (unsigned i = 0; i < _count; i++) {
		const ComponentState &s = _states[i];

		if (s.received_messages == 0) {
			continue;
		}

		if (system_id == 0 || (s.system_id == system_id && (component_id == 0 || s.component_id == component_id))) {
			return true;
		}
	}

	return false;
}

float MavlinkComponentStates::lost_rate() const
{
	return _total_received > 0 ? (float)_total_lost / (float)_total_received : 0.0f;
}

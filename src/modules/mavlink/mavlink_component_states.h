// Receive statistics per remote component (system and component id), by the frames'
// sequence numbers, and whether a component was seen on a link.
#pragma once

#include <stdint.h>

class MavlinkComponentStates
{
public:
	static constexpr unsigned MAX = 16;

	struct ComponentState {
		uint32_t received_messages;
		uint32_t missed_messages;
		uint8_t system_id;
		uint8_t component_id;
		uint8_t last_sequence;
	};

	enum class Result { Counted, New, Full };

	// Counts one received frame; a new component takes the first free slot. Full: all
	// slots are taken and the frame is not counted.
	Result update(uint8_t system_id, uint8_t component_id, uint8_t sequence);

	// System 0: any component at all; component 0: any component of that system.
	bool was_seen(uint8_t system_id, uint8_t component_id) const;

	uint64_t total_received() const { return _total_received; }
	uint64_t total_lost() const { return _total_lost; }
	// Lost / received (a fraction); 0 before anything was received.
	float lost_rate() const;
	unsigned count() const { return _count; }

private:
	ComponentState _states[MAX] {};
	unsigned _count{0};
	uint64_t _total_received{0};
	uint64_t _total_lost{0};
};

// Mission items between their MAVLink form (MISSION_ITEM with float coordinates,
// MISSION_ITEM_INT with degrees × 10^7) and the stored mission_item_s, and the mark
// that lets one link at a time write them.
#pragma once

#include "mavlink_bridge.h"

#include <dataman/mission_items.h>
#include <tav_platform_common/atomic.h>

#include <stdint.h>

// One item as either message carries it. In integer mode x and y hold the message's
// integers (exact in a double); in float mode its floats.
struct MissionWireItem {
	float param1{0.0f};
	float param2{0.0f};
	float param3{0.0f};
	float param4{0.0f};
	double x{0.0};
	double y{0.0};
	float z{0.0f};
	uint16_t seq{0};
	uint16_t command{0};
	uint8_t frame{0};
	uint8_t current{0};
	uint8_t autocontinue{0};
	uint8_t mission_type{0};
};

MissionWireItem mission_wire_item(const mavlink_mission_item_t &m);
MissionWireItem mission_wire_item(const mavlink_mission_item_int_t &m);
mavlink_mission_item_t mission_item_message(const MissionWireItem &w);
mavlink_mission_item_int_t mission_item_int_message(const MissionWireItem &w);

// MAVLink → stored item: 0, or the MAV_MISSION_RESULT that refuses it.
uint8_t parse_mavlink_mission_item(const MissionWireItem &in, bool int_mode, mission_item_s &out);

// Stored item → MAVLink: command, frame, parameters and position (seq, current and the
// mission type are the caller's).
void format_mavlink_mission_item(const mission_item_s &in, bool int_mode, MissionWireItem &out);

// A mark that one holder at a time may take, shared by all holders: taken with a
// compare-and-exchange, so of holders trying at once exactly one wins; each holder
// releases only what it took, once.
class MissionTransferMark
{
public:
	explicit MissionTransferMark(tav::atomic_bool &shared) : _shared(shared) {}
	~MissionTransferMark() { release(); }
	MissionTransferMark(const MissionTransferMark &) = delete;
	MissionTransferMark &operator=(const MissionTransferMark &) = delete;

	bool take()
	{
		bool expected = false;

		if (_held || !_shared.compare_exchange(&expected, true)) {
			return false;
		}

		_held = true;
		return true;
	}

	void release()
	{
		if (_held) {
			_held = false;
			_shared.store(false);
		}
	}

	bool held() const { return _held; }

private:
	tav::atomic_bool &_shared;
	bool _held{false};
};

#pragma once

// The mission mode. Flying the stored mission is not built yet: it holds
// and reports that no mission is loaded, so that the return selection of the
// navigator returns home. It keeps the execution order the navigator sets.

#include "hold_stand_in.h"

#include <math.h>
#include <stdint.h>

class Mission : public HoldStandIn
{
public:
	enum mission_type {
		MISSION_TYPE_NONE = 0,
		MISSION_TYPE_MISSION = 1,
	};

	explicit Mission(Navigator *navigator) :
		HoldStandIn(navigator, "Mission mode not available yet, holding position") {}

	// The order in which the items are flown (MISSION_EXECUTION_MODE_*).
	void set_execution_mode(uint8_t mode);
	uint8_t get_execution_mode() const { return _mission_execution_mode; }

	// Without a loaded mission there is no item to make current.
	bool set_current_mission_index(uint16_t index) { (void)index; return false; }
	void set_closest_item_as_current() {}
	bool land_start() { return false; }
	bool landing() const { return false; }

	bool get_land_start_available() const { return false; }
	uint16_t get_land_start_index() const { return 0; }
	// Where the landing sequence starts and where it lands (AMSL), and its
	// loiter radius; meaningful only while a landing sequence is available.
	double get_landing_start_lat() const { return NAN; }
	double get_landing_start_lon() const { return NAN; }
	float get_landing_start_alt() const { return NAN; }
	double get_landing_lat() const { return NAN; }
	double get_landing_lon() const { return NAN; }
	float get_landing_alt() const { return NAN; }
	float get_landing_loiter_rad() const { return NAN; }
	mission_type get_mission_type() const { return MISSION_TYPE_NONE; }
	bool get_mission_changed() const { return false; }
	bool get_mission_waypoints_changed() const { return false; }

private:
	uint8_t _mission_execution_mode{0};
};

#pragma once

// Whether a stored mission may be flown: every item against the item rules
// (FeasibilityChecker) and every position against the geofence. The result
// is `valid` of the mission result; `warning` is set when it fails.

#include <uORB/topics/mission.h>

#include <stddef.h>

class Navigator;

class MissionFeasibilityChecker
{
public:
	explicit MissionFeasibilityChecker(Navigator *navigator) : _navigator(navigator) {}

	bool checkMissionFeasible(const mission_s &mission);

	// Every item with a position inside the geofence (relative altitudes
	// made absolute with home).
	bool checkGeofence(const mission_s &mission, float home_alt, bool home_valid);

private:
	Navigator *_navigator;
};

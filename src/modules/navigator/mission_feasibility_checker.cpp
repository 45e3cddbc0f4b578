/*
 * Judges a stored mission in two passes over its items. The first feeds them in order to a
 * FeasibilityChecker; the second, run only if the first found nothing, tests each item with a
 * position against the geofence. The verdict is the return value, while the warning flag in the
 * navigator's mission result tells a rejected mission from one that could not be judged yet.
 */
#undef MODULE_NAME
#define MODULE_NAME "mission_feasibility_checker"

#include "mission_feasibility_checker.h"

#include "feasibility_checker.h"
#include "mission_block.h"
#include "navigator.h"

#include <dataman/dataman.h>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>

namespace
{
const events::LogLevels kRejected{events::LogLevel::Error, events::LogLevelInternal::Info};

bool read_item(const mission_s &mission, size_t index, mission_item_s &item)
{
	// A short read counts as a failure, just like an error.
	return dm_read(static_cast<dm_item_t>(mission.dataman_id), static_cast<unsigned>(index), &item, sizeof(item))
	       == (ssize_t)sizeof(item);
}

} // namespace

bool MissionFeasibilityChecker::checkMissionFeasible(const mission_s &mission)
{
	mission_result_s *result = _navigator->get_mission_result();
	// Cleared first, so an empty mission or a missing home altitude returns false without a
	// warning.
	result->warning = false;

	if (mission.count == 0) {
		return false;
	}

	const home_position_s &home = *_navigator->get_home_position();

	if (!home.valid_alt) {
		mavlink_log_info(_navigator->get_mavlink_log_pub(), "Not yet ready for mission, no position lock.\t");
		events::send(25102077, {events::LogLevel::Info, events::LogLevelInternal::Info},
			     "Not yet ready for mission, no position lock");
		return false;
	}

	FeasibilityChecker checker(_navigator->get_mavlink_log_pub());
	bool failed = false;

	for (size_t i = 0; i < mission.count; i++) {
		mission_item_s item{};

		if (!read_item(mission, i, item)) {
			result->warning = true;
			return false;
		}

		if (!checker.processNextItem(item, static_cast<int>(i), mission.count)) {
			failed = true;
			break;
		}
	}

	// Short-circuits: after a failed item check the geofence is not tested or reported.
	failed = failed || checker.someCheckFailed()
		 || !checkGeofence(mission, home.alt, home.valid_alt && home.valid_hpos);
	result->warning = failed;
	return !failed;
}

bool MissionFeasibilityChecker::checkGeofence(const mission_s &mission, float home_alt, bool home_valid)
{
	Geofence &geofence = _navigator->geofence();

	if (geofence.isHomeRequired() && !home_valid) {
		mavlink_log_critical(_navigator->get_mavlink_log_pub(), "Geofence requires valid home position\t");
		events::send(22572417, kRejected, "Geofence requires a valid home position");
		return false;
	}

	for (size_t i = 0; i < mission.count; i++) {
		mission_item_s item{};

		if (!read_item(mission, i, item)) {
			return false;
		}

		if (!MissionBlock::item_contains_position(item)) {
			continue;
		}

		if (item.altitude_is_relative) {
			if (!home_valid) {
				mavlink_log_critical(_navigator->get_mavlink_log_pub(), "Geofence requires valid home position\t");
				events::send(20230345, kRejected, "Geofence requires a valid home position");
				return false;
			}

			// Changes only the local copy; the stored mission keeps its relative altitude. With
			// home at 500 m, 40 m is checked as 540 m.
			item.altitude += home_alt;
			item.altitude_is_relative = false;
		}

		// The fence itself, without the breach monitor's debounce: an
		// outside waypoint is never accepted.
		if (!geofence.check(item)) {
			// Reported counting from 1, and items without a position count too.
			mavlink_log_critical(_navigator->get_mavlink_log_pub(), "Geofence violation for waypoint %zu\t", i + 1);
			events::send(19608877, kRejected, "Geofence violation for waypoint {1}", static_cast<uint16_t>(i + 1));
			return false;
		}
	}

	return true;
}

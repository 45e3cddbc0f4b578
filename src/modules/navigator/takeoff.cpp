/*
 * Turns a takeoff command, or failing that the minimum height, into the current setpoint, and
 * replaces it with one to stay on when the climb ends. Activation and a command arriving during
 * the mode both go through set_takeoff_position(), which fills the mission item that on_active()
 * then tests on each later cycle. The result's finished flag and the command triplet carry the
 * state between the two.
 */
#include "takeoff.h"

#include "navigator.h"

#include <math.h>

#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>

namespace
{
constexpr float kSilentRaise = 0.1f;   // m below the minimum raised without a message
}

void Takeoff::on_activation()
{
	set_takeoff_position();
	_navigator->reset_cruising_speed();
}

void Takeoff::on_active()
{
	mission_result_s *result = _navigator->get_mission_result();

	if (_navigator->get_takeoff_triplet()->current.valid) {
		set_takeoff_position();
		return;
	}

	// The finished flag comes first so that completion is reported once per takeoff;
	// set_takeoff_position() clears it for the next.
	if (result->finished || !is_mission_item_reached_or_completed()) {
		return;
	}

	result->finished = true;
	_navigator->set_mission_result_updated();
	_navigator->mode_completed(vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF);

	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();

	if (_navigator->get_land_detected()->landed) {
		set_idle_item(&_mission_item);

	} else if (triplet->current.valid) {
		setLoiterItemFromCurrentPositionSetpoint(&_mission_item);

	} else {
		setLoiterItemFromCurrentPosition(&_mission_item);
	}

	mission_item_to_position_setpoint(_mission_item, &triplet->current);
	_navigator->set_position_setpoint_triplet_updated();
}

void Takeoff::set_takeoff_position()
{
	position_setpoint_triplet_s *command = _navigator->get_takeoff_triplet();
	const home_position_s &home = *_navigator->get_home_position();
	const float altitude_now = _navigator->get_global_position()->alt;
	const float min_height = _navigator->get_takeoff_min_alt();
	const float min_altitude = home.valid_alt ? altitude_now + min_height : min_height;
	// A command without a finite altitude climbs to the minimum instead, but its yaw and position
	// still apply below.
	const bool commanded = command->current.valid && isfinite(command->current.alt) && home.valid_alt;
	float altitude = min_altitude;

	if (commanded) {
		altitude = command->current.alt;

		// With the vehicle at 488 m and a minimum height of 10 m, a command for 495 m is raised to
		// 498 m with a warning, one for 497.95 m without.
		if (altitude < min_altitude - kSilentRaise) {
			mavlink_log_critical(_navigator->get_mavlink_log_pub(), "Using minimum takeoff altitude: %.2f m\t",
					     static_cast<double>(min_height));
			events::send<float>(31192866, {events::LogLevel::Warning, events::LogLevelInternal::Info},
					    "Using minimum takeoff altitude: {1:.2m}", min_height);
		}

		altitude = fmaxf(altitude, min_altitude);

	} else {
		mavlink_log_info(_navigator->get_mavlink_log_pub(), "Using minimum takeoff altitude: %.2f m\t",
				 static_cast<double>(min_height));
		events::send<float>(31192866, events::LogLevels(events::LogLevel::Info),
				    "Using minimum takeoff altitude: {1:.2m}", min_height);
	}

	// Cannot hold with a home altitude and a minimum height of zero or more, as altitude is then
	// at least altitude_now + min_height.
	if (altitude < altitude_now) {
		mavlink_log_critical(_navigator->get_mavlink_log_pub(), "Already higher than takeoff altitude\t");
		events::send(19098816, {events::LogLevel::Error, events::LogLevelInternal::Info},
			     "Already higher than takeoff altitude");
		altitude = altitude_now;
	}

	set_takeoff_item(&_mission_item, altitude);
	mission_result_s *result = _navigator->get_mission_result();
	result->finished = false;
	_navigator->set_mission_result_updated();
	reset_mission_item_reached();

	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	mission_apply_limitation(_mission_item);
	mission_item_to_position_setpoint(_mission_item, &triplet->current);
	triplet->previous.valid = false;
	triplet->next.valid = false;

	// The overrides follow the conversion from the item because both write the same setpoint.
	if (command->current.valid) {
		if (isfinite(command->current.yaw)) {
			triplet->current.yaw = command->current.yaw;
			triplet->current.yaw_valid = true;
		}

		// Both must be finite, so that a commanded latitude is not paired with the item's
		// longitude.
		if (isfinite(command->current.lat) && isfinite(command->current.lon)) {
			triplet->current.lat = command->current.lat;
			triplet->current.lon = command->current.lon;
		}

		// A command left valid would make on_active() restart the takeoff every cycle.
		_navigator->reset_position_setpoint(command->previous);
		_navigator->reset_position_setpoint(command->current);
		_navigator->reset_position_setpoint(command->next);
	}

	_navigator->set_can_loiter_at_sp(isfinite(triplet->current.lat) && isfinite(triplet->current.lon));
	_navigator->set_position_setpoint_triplet_updated();
}

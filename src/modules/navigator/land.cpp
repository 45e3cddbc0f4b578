/*
 * Writes one landing setpoint on activation, then watches the descent each cycle. on_activation
 * clears the finished flag, which on_active uses to report completion once. In the air, on_active
 * moves the point ahead of a VTOL in transition and answers an abort with a climb.
 */
#include "land.h"

#include "navigator.h"

#include <geo/geo.h>

namespace
{
constexpr float kTransitionLead = 1.f;   // m ahead of a VTOL in transition
}

void Land::on_activation()
{
	set_land_item(&_mission_item);
	mission_result_s *result = _navigator->get_mission_result();
	result->finished = false;
	_navigator->set_mission_result_updated();
	reset_mission_item_reached();

	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	triplet->previous.valid = false;
	mission_apply_limitation(_mission_item);
	mission_item_to_position_setpoint(_mission_item, &triplet->current);
	triplet->next.valid = false;
	_navigator->set_can_loiter_at_sp(false);
	_navigator->set_position_setpoint_triplet_updated();
	_navigator->reset_cruising_speed();
}

void Land::on_active()
{
	const vehicle_status_s &status = *_navigator->get_vstatus();
	const vehicle_global_position_s &global = *_navigator->get_global_position();
	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	mission_result_s *result = _navigator->get_mission_result();

	// A VTOL still in transition lands ahead of itself, not where it began to slow.
	if (status.is_vtol && status.in_transition_mode) {
		waypoint_from_heading_and_distance(global.lat, global.lon, triplet->current.yaw, kTransitionLead,
						   triplet->current.lat, triplet->current.lon);
		_navigator->set_position_setpoint_triplet_updated();
	}

	if (_navigator->get_land_detected()->landed) {
		// The finished flag is the latch: later landed cycles find it set and neither report again
		// nor rebuild the idle item.
		if (!result->finished) {
			result->finished = true;
			_navigator->set_mission_result_updated();
			_navigator->mode_completed(vehicle_status_s::NAVIGATION_STATE_AUTO_LAND);
			set_idle_item(&_mission_item);
			mission_item_to_position_setpoint(_mission_item, &triplet->current);
			_navigator->set_position_setpoint_triplet_updated();
		}

		return;
	}

	if (_navigator->abort_landing()) {
		// The climb counts from the present altitude, not from the ground: at 512 m with a minimum
		// of 30 m the target is 542 m.
		publish_reposition(global.lat, global.lon, global.alt + _navigator->get_landing_abort_min_alt());
	}
}

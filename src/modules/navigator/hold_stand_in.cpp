#include "hold_stand_in.h"

#include "navigator.h"

#include <systemlib/mavlink_log.h>

void HoldStandIn::on_activation()
{
	mavlink_log_critical(_navigator->get_mavlink_log_pub(), "%s", _unavailable_text);
	hold_position();
}

void HoldStandIn::hold_position()
{
	const bool landed = _navigator->get_land_detected()->landed;
	const bool rotary_wing = _navigator->get_vstatus()->vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;

	if (landed) {
		set_idle_item(&_mission_item);

	} else if (rotary_wing) {
		setLoiterItemFromCurrentPositionWithBreaking(&_mission_item);

	} else {
		setLoiterItemFromCurrentPosition(&_mission_item);
	}

	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	triplet->previous.valid = false;
	mission_apply_limitation(_mission_item);
	mission_item_to_position_setpoint(_mission_item, &triplet->current);
	triplet->next.valid = false;
	_navigator->set_can_loiter_at_sp(triplet->current.type == position_setpoint_s::SETPOINT_TYPE_LOITER);
	_navigator->set_position_setpoint_triplet_updated();
}

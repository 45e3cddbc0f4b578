/*
 * Chooses between a commanded reposition and a hold at the present place. Activation takes a fresh
 * reposition if there is one and otherwise sets the hold; on_active keeps looking for later
 * commands. _loiter_pos_set records that the hold was taken, so that it is not moved within one
 * activation.
 */
#include "loiter.h"

#include "navigator.h"

namespace
{
constexpr hrt_abstime kRepositionMaxAge = 500000;   // us
}

void Loiter::on_inactive()
{
	_loiter_pos_set = false;
}

void Loiter::on_activation()
{
	// The hold is taken once per activation, also when the mode comes back
	// in the cycle right after it was left.
	_loiter_pos_set = false;

	if (fresh_reposition()) {
		reposition();

	} else {
		set_loiter_position();
	}

	_navigator->reset_cruising_speed();
}

void Loiter::on_active()
{
	if (fresh_reposition()) {
		reposition();
	}

	if (_navigator->get_vstatus()->arming_state != vehicle_status_s::ARMING_STATE_ARMED) {
		_loiter_pos_set = false;
	}
}

bool Loiter::fresh_reposition() const
{
	const position_setpoint_s &sp = _navigator->get_reposition_triplet()->current;
	return sp.valid && hrt_elapsed_time(&sp.timestamp) < kRepositionMaxAge;
}

void Loiter::set_loiter_position()
{
	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	const bool landed = _navigator->get_land_detected()->landed;

	// Disarmed on the ground means idle. The flag stays clear here, so no hold point is remembered
	// from before the takeoff.
	if (_navigator->get_vstatus()->arming_state != vehicle_status_s::ARMING_STATE_ARMED && landed) {
		_navigator->set_can_loiter_at_sp(false);
		triplet->current.type = position_setpoint_s::SETPOINT_TYPE_IDLE;
		_navigator->set_position_setpoint_triplet_updated();
		_loiter_pos_set = false;
		return;
	}

	if (_loiter_pos_set) {
		return;
	}

	_loiter_pos_set = true;
	set_hold_setpoint();
}

void Loiter::reposition()
{
	// A disarmed vehicle leaves the command in place; it is still taken if arming follows before
	// it is 500 ms old.
	if (_navigator->get_vstatus()->arming_state != vehicle_status_s::ARMING_STATE_ARMED) {
		return;
	}

	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	position_setpoint_triplet_s *reposition = _navigator->get_reposition_triplet();
	const vehicle_global_position_s &global = *_navigator->get_global_position();

	// The leg to the new point starts at the vehicle, not at the old setpoint.
	triplet->previous.lat = global.lat;
	triplet->previous.lon = global.lon;
	triplet->previous.alt = global.alt;
	triplet->previous.yaw = _navigator->get_local_position()->heading;
	triplet->previous.timestamp = hrt_absolute_time();
	triplet->previous.valid = true;
	triplet->current = reposition->current;
	triplet->next.valid = false;
	_navigator->set_can_loiter_at_sp(triplet->current.type == position_setpoint_s::SETPOINT_TYPE_LOITER);
	_navigator->set_position_setpoint_triplet_updated();

	// Cleared after the copy; otherwise on_active would take the same command again in each cycle
	// while it is fresh.
	_navigator->reset_position_setpoint(reposition->previous);
	_navigator->reset_position_setpoint(reposition->current);
	_navigator->reset_position_setpoint(reposition->next);
}

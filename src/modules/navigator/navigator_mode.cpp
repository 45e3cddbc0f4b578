#include "navigator_mode.h"

#include "navigator.h"

void NavigatorMode::run(bool active)
{
	if (active) {
		if (!_active) {
			_navigator->set_mission_result_updated();
			on_activation();

		} else {
			on_active();
		}

	} else if (_active) {
		on_inactivation();

	} else {
		on_inactive();
	}

	_active = active;
}

void NavigatorMode::on_activation()
{
	_navigator->get_position_setpoint_triplet()->current.valid = false;
}

#include "mission.h"

#include "navigator.h"

void Mission::set_execution_mode(uint8_t mode)
{
	if (mode == _mission_execution_mode) {
		return;
	}

	_mission_execution_mode = mode;
	_navigator->get_mission_result()->execution_mode = mode;
	_navigator->set_mission_result_updated();
}

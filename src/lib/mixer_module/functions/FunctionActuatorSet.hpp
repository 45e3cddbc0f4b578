/*
 * Holds six values taken from vehicle commands. update() drains the queue, skips other commands
 * and lets the newest matching one win; value() picks one by its offset from the first function,
 * NaN until a command arrives.
 */
#pragma once

// Six values set from outside by the set-actuator vehicle command (index 0).

#include "FunctionProviderBase.hpp"

#include <uORB/Subscription.hpp>
#include <uORB/topics/vehicle_command.h>

class FunctionActuatorSet : public FunctionProviderBase
{
public:
	static constexpr int NUM_VALUES = 6;

	FunctionActuatorSet()
	{
		for (float &v : _data) {
			v = NAN;
		}
	}

	void update() override
	{
		vehicle_command_s cmd;

		while (_topic.update(&cmd)) {
			// Rounds the float index: 0.4 gives 0, 0.6 gives 1.
			if (cmd.command == vehicle_command_s::VEHICLE_CMD_DO_SET_ACTUATOR && (int)(cmd.param7 + 0.5f) == 0) {
				_data[0] = cmd.param1;
				_data[1] = cmd.param2;
				_data[2] = cmd.param3;
				_data[3] = cmd.param4;
				_data[4] = (float)cmd.param5;
				_data[5] = (float)cmd.param6;
			}
		}
	}

	float value(OutputFunction func) override { return _data[function_index(func, OutputFunction::Offboard_Actuator_Set1)]; }

private:
	uORB::Subscription _topic{ORB_ID(vehicle_command)};
	float _data[NUM_VALUES];
};

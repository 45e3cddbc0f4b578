/*
 * Keeps the latest gimbal_controls message and returns the control at the function's offset from
 * Gimbal_Roll; until the first message arrives, the values are NaN.
 */
#pragma once

// The gimbal's roll, pitch and yaw controls.

#include "FunctionProviderBase.hpp"

#include <uORB/Subscription.hpp>
#include <uORB/topics/gimbal_controls.h>

class FunctionGimbal : public FunctionProviderBase
{
public:
	FunctionGimbal()
	{
		for (float &c : _data.control) {
			c = NAN;
		}
	}

	void update() override { _topic.update(&_data); }
	float value(OutputFunction func) override { return _data.control[function_index(func, OutputFunction::Gimbal_Roll)]; }

private:
	uORB::Subscription _topic{ORB_ID(gimbal_controls)};
	gimbal_controls_s _data{};
};

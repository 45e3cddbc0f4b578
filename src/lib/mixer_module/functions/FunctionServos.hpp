/*
 * Starts every control at NaN, then serves the latest record received, picking each channel's
 * control by its function's distance from Servo1.
 */
#pragma once

// Servo values from actuator_servos; its publications schedule the driver.

#include "FunctionProviderBase.hpp"

#include <uORB/topics/actuator_servos.h>

class FunctionServos : public FunctionProviderBase
{
public:
	explicit FunctionServos(const Context &context) : _topic(&context.work_item, ORB_ID(actuator_servos))
	{
		// Zero would be a servo's centre, so NaN stands for no command and leads to the disarmed
		// value.
		for (float &c : _data.control) {
			c = NAN;
		}
	}

	void update() override { _topic.update(&_data); }
	float value(OutputFunction func) override { return _data.control[function_index(func, OutputFunction::Servo1)]; }
	float defaultFailsafeValue(OutputFunction func) const override { (void)func; return 0.f; }
	uORB::SubscriptionCallbackWorkItem *subscriptionCallback() override { return &_topic; }


private:
	uORB::SubscriptionCallbackWorkItem _topic;
	actuator_servos_s _data{};
};

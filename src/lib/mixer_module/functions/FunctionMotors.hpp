#pragma once

// Motor values from actuator_motors, through the thrust curve and remapped
// from [0, 1] to the output range [-1, 1] (reversible motors keep [-1, 1]).
// Publications of actuator_motors schedule the driver.

#include "FunctionProviderBase.hpp"

#include <uORB/topics/actuator_motors.h>

class FunctionMotors : public FunctionProviderBase
{
public:
	static constexpr int NUM_MOTORS = actuator_motors_s::NUM_CONTROLS;

	explicit FunctionMotors(const Context &context);

	// Inverts rel_thrust = f * x^2 + (1 - f) * x for 0 < f <= 1, then maps
	// the non-reversible values (bit clear in `reversible`) from [0, 1] to
	// [-1, 1]; a negative non-reversible value becomes NaN (stopped).
	static void updateValues(uint32_t reversible, float thrust_factor, float *values, int num_values);

	void update() override;
	float value(OutputFunction func) override { return _data.control[function_index(func, OutputFunction::Motor1)]; }
	bool allowPrearmControl() const override { return false; }
	uORB::SubscriptionCallbackWorkItem *subscriptionCallback() override { return &_topic; }
	bool getLatestSampleTimestamp(hrt_abstime &t) const override;
	bool reversible(OutputFunction func) const override;

private:
	uORB::SubscriptionCallbackWorkItem _topic;
	actuator_motors_s _data{};
	const float &_thrust_factor;
};

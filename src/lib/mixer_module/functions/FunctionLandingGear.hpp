/*
 * Two providers that each hold the last value received and return it for their single function.
 * The gear translates a command into an end position, while the wheel passes a setpoint on.
 */
#pragma once

// The landing gear (-1 down, +1 up, starting down) and its wheel steering.

#include "FunctionProviderBase.hpp"

#include <uORB/Subscription.hpp>
#include <uORB/topics/landing_gear.h>
#include <uORB/topics/landing_gear_wheel.h>

class FunctionLandingGear : public FunctionProviderBase
{
public:
	void update() override
	{
		landing_gear_s gear;

		if (_topic.update(&gear)) {
			if (gear.landing_gear == landing_gear_s::GEAR_DOWN) {
				_data = -1.f;

			} else if (gear.landing_gear == landing_gear_s::GEAR_UP) {
				// Any other gear command keeps the last position.
				_data = 1.f;
			}
		}
	}

	float value(OutputFunction func) override { (void)func; return _data; }

private:
	uORB::Subscription _topic{ORB_ID(landing_gear)};
	float _data{-1.f};
};

class FunctionLandingGearWheel : public FunctionProviderBase
{
public:
	void update() override
	{
		landing_gear_wheel_s wheel;

		if (_topic.update(&wheel)) {
			// Taken over without limiting; 0 until the first message.
			_data = wheel.normalized_wheel_setpoint;
		}
	}

	float value(OutputFunction func) override { (void)func; return _data; }

private:
	uORB::Subscription _topic{ORB_ID(landing_gear_wheel)};
	float _data{0.f};
};

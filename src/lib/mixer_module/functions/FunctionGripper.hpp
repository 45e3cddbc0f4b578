/*
 * Remembers the last grab or release command as an output value, which holds until the opposite
 * command arrives.
 */
#pragma once

// The gripper: +1 grab, -1 release, starting released.

#include "FunctionProviderBase.hpp"

#include <uORB/Subscription.hpp>
#include <uORB/topics/gripper.h>

class FunctionGripper : public FunctionProviderBase
{
public:
	void update() override
	{
		gripper_s g;

		if (_topic.update(&g)) {
			if (g.command == gripper_s::COMMAND_GRAB) {
				_data = 1.f;

			} else if (g.command == gripper_s::COMMAND_RELEASE) {
				// Any other command leaves the value as it was.
				_data = -1.f;
			}
		}
	}

	float value(OutputFunction func) override { (void)func; return _data; }

private:
	uORB::Subscription _topic{ORB_ID(gripper)};
	float _data{-1.f};
};

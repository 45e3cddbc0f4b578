/*
 * Copies the manual control message into an array that value() indexes by the function's offset
 * from RC_Roll; entries are NaN until the first message.
 */
#pragma once

// The sticks, flaps and aux channels of manual_control_setpoint.

#include "FunctionProviderBase.hpp"

#include <uORB/Subscription.hpp>
#include <uORB/topics/manual_control_setpoint.h>

class FunctionManualRC : public FunctionProviderBase
{
public:
	static constexpr int NUM_DATA = 11;

	FunctionManualRC()
	{
		for (float &v : _data) {
			v = NAN;
		}
	}

	void update() override
	{
		manual_control_setpoint_s m;

		if (_topic.update(&m)) {
			// The order has to follow the output functions from RC_Roll on: offset 2 is the
			// throttle.
			const float values[NUM_DATA] {m.roll, m.pitch, m.throttle, m.yaw, m.flaps,
						      m.aux1, m.aux2, m.aux3, m.aux4, m.aux5, m.aux6};

			for (int i = 0; i < NUM_DATA; ++i) {
				_data[i] = values[i];
			}
		}
	}

	float value(OutputFunction func) override { return _data[function_index(func, OutputFunction::RC_Roll)]; }

private:
	uORB::Subscription _topic{ORB_ID(manual_control_setpoint)};
	float _data[NUM_DATA];
};

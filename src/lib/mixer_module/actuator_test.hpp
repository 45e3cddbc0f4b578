#pragma once

// Actuator test: while active, channels whose function is under test take
// the value sent in actuator_test messages, every other channel none.

#include "output_functions.hpp"

#include <drivers/drv_hrt.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/actuator_motors.h>
#include <uORB/topics/actuator_servos_trim.h>
#include <uORB/topics/actuator_test.h>

class ActuatorTest
{
public:
	static constexpr int MAX_ACTUATORS = 16;

	explicit ActuatorTest(const OutputFunction (&function_assignments)[MAX_ACTUATORS]);

	// Takes the queued test messages and ends test mode on time-out or when
	// no channel is under test any more.
	void update(int num_outputs, float thrust_curve);

	// In test mode, replaces every value by its test output.
	void overrideValues(float outputs[MAX_ACTUATORS], int num_outputs);

	void reset();

	bool inTestMode() const { return _in_test_mode; }

private:
	static constexpr hrt_abstime MAX_MESSAGE_AGE_US = 100000;

	uORB::Subscription _actuator_test_sub{ORB_ID(actuator_test)};
	uORB::Subscription _actuator_motors_sub{ORB_ID(actuator_motors)};
	uORB::Subscription _actuator_servos_trim_sub{ORB_ID(actuator_servos_trim)};

	bool _in_test_mode{false};
	hrt_abstime _next_timeout{0};
	float _current_outputs[MAX_ACTUATORS];
	bool _output_overridden[MAX_ACTUATORS];
	const OutputFunction (&_function_assignments)[MAX_ACTUATORS];
};

/*
 * Turns queued test messages into one value per channel, which then replaces the regular outputs.
 * update() has to run before overrideValues(), as it fills the shared arrays and decides whether
 * test mode is on. Channels are matched by function, so one message drives every output that has
 * that function.
 */
#include "actuator_test.hpp"

#include "functions/FunctionMotors.hpp"

#include <math.h>

ActuatorTest::ActuatorTest(const OutputFunction (&function_assignments)[MAX_ACTUATORS]) :
	_function_assignments(function_assignments)
{
	reset();
}

void ActuatorTest::update(int num_outputs, float thrust_curve)
{
	const hrt_abstime now = hrt_absolute_time();
	actuator_test_s test;

	while (_actuator_test_sub.update(&test)) {
		if (test.timestamp + MAX_MESSAGE_AGE_US < now) {
			continue;
		}

		for (int i = 0; i < num_outputs; ++i) {
			if (static_cast<int32_t>(_function_assignments[i]) != static_cast<int32_t>(test.function)) {
				continue;
			}

			const bool in_test = test.action == actuator_test_s::ACTION_DO_CONTROL;

			// The first message of a test clears the values, so channels not under test output
			// NaN.
			if (in_test && !_in_test_mode) {
				reset();
				_in_test_mode = true;
			}

			_output_overridden[i] = in_test;

			if (!in_test) {
				_current_outputs[i] = NAN;
				continue;
			}

			// There is one deadline for all channels, and a message with timeout 0 leaves it
			// unchanged. 500 ms becomes now + 500000 us.
			if (test.timeout_ms > 0) {
				_next_timeout = now + static_cast<hrt_abstime>(test.timeout_ms) * 1000;
			}

			float value = test.value;
			const OutputFunction func = _function_assignments[i];

			if (is_motor(func)) {
				actuator_motors_s motors;
				motors.reversible_flags = 0;
				_actuator_motors_sub.copy(&motors);
				const int motor = function_index(func, OutputFunction::Motor1);
				// The motor's bit is shifted down to bit 0, because the array passed has a single
				// element.
				FunctionMotors::updateValues((motors.reversible_flags >> motor) & 1u, thrust_curve, &value, 1);

			} else if (is_servo(func)) {
				actuator_servos_trim_s trim;

				if (_actuator_servos_trim_sub.copy(&trim)) {
					value += trim.trim[function_index(func, OutputFunction::Servo1)];
				}
			}

			_current_outputs[i] = value;
		}
	}

	if (_in_test_mode) {
		bool any_overridden = false;

		for (int i = 0; i < num_outputs; ++i) {
			any_overridden |= _output_overridden[i];
		}

		// A deadline of 0 means that none was set.
		if (!any_overridden || (_next_timeout != 0 && now > _next_timeout)) {
			reset();
		}
	}
}

void ActuatorTest::overrideValues(float outputs[MAX_ACTUATORS], int num_outputs)
{
	if (_in_test_mode) {
		for (int i = 0; i < num_outputs; ++i) {
			outputs[i] = _current_outputs[i];
		}
	}
}

void ActuatorTest::reset()
{
	_in_test_mode = false;
	_next_timeout = 0;

	for (int i = 0; i < MAX_ACTUATORS; ++i) {
		_current_outputs[i] = NAN;
		_output_overridden[i] = false;
	}
}

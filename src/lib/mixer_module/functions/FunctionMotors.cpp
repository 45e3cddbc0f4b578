/*
 * Converts motor setpoints into output values, in place and once per new message, since a second
 * pass would apply the curve twice.
 */
#include "FunctionMotors.hpp"

#include <float.h>

FunctionMotors::FunctionMotors(const Context &context) :
	_topic(&context.work_item, ORB_ID(actuator_motors)),
	_thrust_factor(context.thrust_factor)
{
	for (float &c : _data.control) {
		c = NAN;
	}
}

void FunctionMotors::updateValues(uint32_t reversible, float thrust_factor, float *values, int num_values)
{
	if (thrust_factor > 0.f && thrust_factor <= 1.f) {
		const float a = thrust_factor;
		const float b = 1.f - thrust_factor;
		// For a factor of 0.5 this is 0.5 and root_term 0.25, so a thrust of 0.5 gives -0.5 +
		// sqrt(1.25) = 0.618, then 0.236 after the remapping.
		const float half_b_over_a = b / (2.f * a);
		const float root_term = b * b / (4.f * a * a);

		for (int i = 0; i < num_values; ++i) {
			const float c = values[i];

			if (!isfinite(c)) {
				continue;
			}

			if (c > 0.f) {
				values[i] = -half_b_over_a + sqrtf(root_term + c / a);

			} else if (c < 0.f) {
				values[i] = half_b_over_a - sqrtf(root_term - c / a);

			} else {
				values[i] = 0.f;
			}
		}
	}

	for (int i = 0; i < num_values; ++i) {
		if ((reversible & (1u << i)) == 0) {
			// The tolerance lets tiny negative rounding errors count as zero. NaN fails the
			// comparison and stays NaN.
			if (values[i] < -FLT_EPSILON) {
				values[i] = NAN;

			} else {
				values[i] = 2.f * values[i] - 1.f;
			}
		}
	}
}

void FunctionMotors::update()
{
	if (_topic.update(&_data)) {
		updateValues(_data.reversible_flags, _thrust_factor, _data.control, NUM_MOTORS);
	}
}

bool FunctionMotors::getLatestSampleTimestamp(hrt_abstime &t) const
{
	t = _data.timestamp_sample;
	// Zero means no sample yet.
	return t != 0;
}

bool FunctionMotors::reversible(OutputFunction func) const
{
	return (_data.reversible_flags & (1u << function_index(func, OutputFunction::Motor1))) != 0;
}

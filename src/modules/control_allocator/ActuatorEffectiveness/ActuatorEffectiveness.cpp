/*
 * Builds the actuator columns of the effectiveness matrices, tracks which motors are stopped and
 * reads the parameters that describe a model. Columns are counted per matrix, while the matrix
 * choice is recorded in one list across both, so the two counters and that list must advance
 * together. The parameter helpers report failure by returning false and leave the caller's value
 * alone.
 */
#include "ActuatorEffectiveness.hpp"

#include <parameters/param.h>
#include <tav_platform_common/log.h>

#include <inttypes.h>
#include <math.h>
#include <stdio.h>

int ActuatorEffectiveness::Configuration::addActuator(ActuatorType type, const matrix::Vector3f &torque,
		const matrix::Vector3f &thrust)
{
	const int actuator_idx = num_actuators_matrix[selected_matrix];

	if (actuator_idx >= NUM_ACTUATORS) {
		tav_log_modulename(TAV_LOG_LEVEL_ERROR, "ActuatorEffectiveness", "Too many actuators");
		return -1;
	}

	// Keeps motors ahead of servos in the shared list; one servo in either matrix bars further
	// motors.
	if (type == ActuatorType::MOTORS && num_actuators[(int)ActuatorType::SERVOS] > 0) {
		tav_log_modulename(TAV_LOG_LEVEL_ERROR, "ActuatorEffectiveness",
				   "Trying to add actuators in the wrong order (add motors first, then servos)");
		return -1;
	}

	EffectivenessMatrix &m = effectiveness_matrices[selected_matrix];

	for (int i = 0; i < 3; ++i) {
		m(i, actuator_idx) = torque(i);
		m(i + 3, actuator_idx) = thrust(i);
	}

	// Must precede the increments: with 4 actuators in one matrix and 2 in the other, the new one
	// takes slot 6.
	matrix_selection_indexes[totalNumActuators()] = (uint8_t)selected_matrix;
	++num_actuators[(int)type];
	++num_actuators_matrix[selected_matrix];
	return actuator_idx;
}

void ActuatorEffectiveness::Configuration::actuatorsAdded(ActuatorType type, int count)
{
	const int total = totalNumActuators();

	for (int i = 0; i < count && total + i < NUM_ACTUATORS * 2; ++i) {
		matrix_selection_indexes[total + i] = (uint8_t)selected_matrix;
	}

	num_actuators[(int)type] += count;
	num_actuators_matrix[selected_matrix] += count;
}

void ActuatorEffectiveness::stopMaskedMotorsWithZeroThrust(uint32_t stoppable_motors_mask, ActuatorVector &actuator_sp)
{
	for (int i = 0; i < NUM_ACTUATORS; ++i) {
		const uint32_t motor_mask = 1u << i;

		if (stoppable_motors_mask & motor_mask) {
			// Unmasked bits keep their state. A NaN setpoint fails the comparison and so counts as
			// running.
			if (fabsf(actuator_sp(i)) < 0.02f) {
				_stopped_motors_mask |= motor_mask;

			} else {
				_stopped_motors_mask &= ~motor_mask;
			}
		}
	}
}

namespace
{
template<typename T>
bool get_indexed(const char *format, unsigned index, T *val)
{
	char name[20];
	// Names longer than 19 characters are cut here, and the lookup then uses the shortened name.
	snprintf(name, sizeof(name), format, index);
	const param_t handle = param_find(name);
	return handle != PARAM_INVALID && param_get(handle, val) == 0;
}
}

bool param_get_indexed(const char *format, unsigned index, float *val) { return get_indexed(format, index, val); }
bool param_get_indexed(const char *format, unsigned index, int32_t *val) { return get_indexed(format, index, val); }

bool param_get_count(const char *name, int max, int *count)
{
	int32_t value = 0;

	if (param_get(param_find(name), &value) != 0) {
		tav_log_modulename(TAV_LOG_LEVEL_ERROR, "ActuatorEffectiveness", "param_get failed");
		return false;
	}

	// The tables hold `max` entries: more are never indexed.
	if (value > max) {
		tav_log_modulename(TAV_LOG_LEVEL_WARN, "ActuatorEffectiveness", "%s %" PRId32 " above %d, using %d", name, value, max,
				   max);
		value = max;
	}

	*count = value < 0 ? 0 : (int)value;
	return true;
}

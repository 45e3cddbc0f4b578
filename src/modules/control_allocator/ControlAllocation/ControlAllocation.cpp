/*
 * Keeps the state shared by the allocation methods and limits finished setpoints. A derived
 * allocate() fills _prev_actuator_sp and _actuator_sp; applySlewRateLimit() then bounds the step
 * between the two, and clipActuatorSetpoint() bounds the values themselves. Both work on the first
 * _num_actuators entries.
 */
#include "ControlAllocation.hpp"

#include <float.h>

ControlAllocation::ControlAllocation()
{
	_control_allocation_scale.setAll(1.f);
	_actuator_max.setAll(1.f);
}

void ControlAllocation::setEffectivenessMatrix(const matrix::Matrix<float, NUM_AXES, NUM_ACTUATORS> &effectiveness,
		const ActuatorVector &actuator_trim, const ActuatorVector &linearization_point, int num_actuators,
		bool update_normalization_scale)
{
	(void)update_normalization_scale;
	_effectiveness = effectiveness;
	// Clipped with the actuator count still in force: the new count only
	// applies once the matrix is in place.
	ActuatorVector linearization_point_clipped = linearization_point;
	clipActuatorSetpoint(linearization_point_clipped);
	_actuator_trim = actuator_trim + linearization_point_clipped;
	clipActuatorSetpoint(_actuator_trim);
	_num_actuators = num_actuators;
	// Only the linearization point enters the control trim; actuator_trim shifts the output
	// without being subtracted from the demand.
	_control_trim = _effectiveness * linearization_point_clipped;
}

void ControlAllocation::setActuatorSetpoint(const ActuatorVector &actuator_sp)
{
	_actuator_sp = actuator_sp;
	clipActuatorSetpoint(_actuator_sp);
}

void ControlAllocation::clipActuatorSetpoint(ActuatorVector &actuator) const
{
	for (int i = 0; i < _num_actuators; i++) {
		if (_actuator_max(i) < _actuator_min(i)) {
			actuator(i) = _actuator_trim(i);

		} else if (actuator(i) < _actuator_min(i)) {
			actuator(i) = _actuator_min(i);

		} else if (actuator(i) > _actuator_max(i)) {
			actuator(i) = _actuator_max(i);
		}
	}
}

matrix::Vector<float, ControlAllocation::NUM_AXES> ControlAllocation::getAllocatedControl() const
{
	// The pseudo-inverse divides its mix columns by these scales, so multiplying here returns the
	// result to the units of the control setpoint.
	return (_effectiveness * (_actuator_sp - _actuator_trim)).emult(_control_allocation_scale);
}

void ControlAllocation::applySlewRateLimit(float dt)
{
	for (int i = 0; i < _num_actuators; i++) {
		if (_actuator_slew_rate_limit(i) > FLT_EPSILON) {
			// The limit is the time for the full range, in the unit of dt: with range 0 to 1,
			// limit 0.5 and dt 0.01, a step is at most 0.02. A limit of zero turns this off.
			const float delta_sp_max = dt * (_actuator_max(i) - _actuator_min(i)) / _actuator_slew_rate_limit(i);
			const float delta_sp = _actuator_sp(i) - _prev_actuator_sp(i);

			if (delta_sp > delta_sp_max) {
				_actuator_sp(i) = _prev_actuator_sp(i) + delta_sp_max;

			} else if (delta_sp < -delta_sp_max) {
				_actuator_sp(i) = _prev_actuator_sp(i) - delta_sp_max;
			}
		}
	}
}

/*
 * Turns a control demand into actuator values through a normalized generalized inverse of the
 * effectiveness matrix. Setting a matrix only raises flags; the next allocation inverts it,
 * derives the axis scales if asked to, and divides the columns by them. Later allocations reuse
 * the mix until another matrix is set.
 */
#include "ControlAllocationPseudoInverse.hpp"

#include <float.h>
#include <math.h>

void ControlAllocationPseudoInverse::setEffectivenessMatrix(
	const matrix::Matrix<float, NUM_AXES, NUM_ACTUATORS> &effectiveness, const ActuatorVector &actuator_trim,
	const ActuatorVector &linearization_point, int num_actuators, bool update_normalization_scale)
{
	ControlAllocation::setEffectivenessMatrix(effectiveness, actuator_trim, linearization_point, num_actuators,
			update_normalization_scale);
	_mix_update_needed = true;
	_normalization_needs_update = update_normalization_scale;
}

void ControlAllocationPseudoInverse::updatePseudoInverse()
{
	if (!_mix_update_needed) {
		return;
	}

	matrix::geninv(_effectiveness, _mix);

	// After a motor failure the old scales stay, so that the demand keeps
	// meaning the same torque.
	if (_normalization_needs_update && !_had_actuator_failure) {
		// The scales have to come from the raw inverse, before its columns are divided.
		updateControlAllocationMatrixScale();
		_normalization_needs_update = false;
	}

	// Runs once per inversion, because geninv has just overwritten the mix; a second run would
	// divide by the scales again.
	normalizeControlAllocationMatrix();
	_mix_update_needed = false;
}

void ControlAllocationPseudoInverse::updateControlAllocationMatrixScale()
{
	if (_normalize_rpy) {
		int num_non_zero_roll_torque = 0;
		int num_non_zero_pitch_torque = 0;

		for (int i = 0; i < _num_actuators; i++) {
			if (fabsf(_mix(i, 0)) > 1e-3f) {
				++num_non_zero_roll_torque;
			}

			if (fabsf(_mix(i, 1)) > 1e-3f) {
				++num_non_zero_pitch_torque;
			}
		}

		float roll_norm_scale = 1.f;

		if (num_non_zero_roll_torque > 0) {
			// Four entries of +-0.5 give sqrt(1 / 2) = 0.707, so the normalized entries become
			// +-0.707.
			roll_norm_scale = sqrtf(_mix.col(0).norm_squared() / (num_non_zero_roll_torque / 2.f));
		}

		float pitch_norm_scale = 1.f;

		if (num_non_zero_pitch_torque > 0) {
			pitch_norm_scale = sqrtf(_mix.col(1).norm_squared() / (num_non_zero_pitch_torque / 2.f));
		}

		// Roll and pitch share the larger scale, which preserves the ratio between their columns.
		_control_allocation_scale(0) = fmaxf(roll_norm_scale, pitch_norm_scale);
		_control_allocation_scale(1) = _control_allocation_scale(0);
		// This is the signed maximum: entries of +-0.5 give 0.5 and normalize to +-1. A column of
		// zeros gives 0, and normalization then leaves it undivided.
		_control_allocation_scale(2) = matrix::Matrix<float, NUM_ACTUATORS, 1>(_mix.col(2)).max();

	} else {
		_control_allocation_scale(0) = 1.f;
		_control_allocation_scale(1) = 1.f;
		_control_allocation_scale(2) = 1.f;
	}

	// A thrust axis without actuators takes the z scale.
	_control_allocation_scale(5) = 1.f;

	// Runs from z down to x so that the z scale is final before x or y may fall back on it. Four z
	// entries of -0.0385 average 0.0385 in magnitude and normalize to -1.
	for (int axis_idx = 5; axis_idx >= 3; --axis_idx) {
		int num_non_zero_thrust = 0;
		float norm_sum = 0.f;

		for (int i = 0; i < _num_actuators; i++) {
			const float norm = fabsf(_mix(i, axis_idx));
			norm_sum += norm;

			if (norm > FLT_EPSILON) {
				++num_non_zero_thrust;
			}
		}

		if (num_non_zero_thrust > 0) {
			_control_allocation_scale(axis_idx) = norm_sum / num_non_zero_thrust;

		} else {
			_control_allocation_scale(axis_idx) = _control_allocation_scale(5);
		}
	}
}

void ControlAllocationPseudoInverse::normalizeControlAllocationMatrix()
{
	if (_control_allocation_scale(0) > FLT_EPSILON) {
		_mix.col(0) /= _control_allocation_scale(0);
		_mix.col(1) /= _control_allocation_scale(1);
	}

	if (_control_allocation_scale(2) > FLT_EPSILON) {
		_mix.col(2) /= _control_allocation_scale(2);
	}

	// One test covers all three thrust scales: each is either 1 or a mean taken over entries above
	// FLT_EPSILON.
	if (_control_allocation_scale(3) > FLT_EPSILON) {
		_mix.col(3) /= _control_allocation_scale(3);
		_mix.col(4) /= _control_allocation_scale(4);
		_mix.col(5) /= _control_allocation_scale(5);
	}

	// Numerical noise is not an actuator's share.
	for (int i = 0; i < _num_actuators; i++) {
		for (int j = 0; j < NUM_AXES; j++) {
			if (fabsf(_mix(i, j)) < 1e-3f) {
				_mix(i, j) = 0.f;
			}
		}
	}
}

void ControlAllocationPseudoInverse::allocate()
{
	updatePseudoInverse();
	// Saved before the overwrite, since applySlewRateLimit() measures the change from this value.
	_prev_actuator_sp = _actuator_sp;
	// The result is not clipped here and may lie outside the actuator range.
	_actuator_sp = _actuator_trim + _mix * (_control_sp - _control_trim);
}

/*
 * Builds a matrix of upward rotors followed by tilt servos and computes a setpoint offset for each
 * tilt. The rotor geometry feeds the tilts' torque signs, so those are worked out before the tilt
 * columns are added. updateSetpoint() then adds the stored offsets to the allocated setpoints.
 */
#include "ActuatorEffectivenessMCTilt.hpp"

#include <float.h>

ActuatorEffectivenessMCTilt::ActuatorEffectivenessMCTilt(ModuleParams *parent) :
	ModuleParams(parent),
	_mc_rotors(this, ActuatorEffectivenessRotors::AxisConfiguration::FixedUpwards, true),
	_tilts(this)
{
}

bool ActuatorEffectivenessMCTilt::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		return false;
	}

	// Yaw comes from the tilts when they can give it.
	_mc_rotors.enableYawByDifferentialThrust(!_tilts.hasYawControl());
	const bool rotors_added = _mc_rotors.addActuators(configuration);

	const int first_tilt_idx = configuration.num_actuators_matrix[0];
	_tilts.updateTorqueSign(_mc_rotors.geometry());
	const bool tilts_added = _tilts.addActuators(configuration);

	_tilt_offsets.setZero();

	for (int i = 0; i < _tilts.count() && first_tilt_idx + i < NUM_ACTUATORS; ++i) {
		const float delta_angle = _tilts.config(i).max_angle - _tilts.config(i).min_angle;

		// A tilt without range keeps offset 0, which also avoids a division by zero.
		if (delta_angle > FLT_EPSILON) {
			// A control u gives the angle min + (u + 1) / 2 * delta; solving for angle 0 gives
			// this offset. With -30 to 90 degrees it is -1 + 60 / 120 = -0.5.
			_tilt_offsets(first_tilt_idx + i) = -1.f - 2.f * _tilts.config(i).min_angle / delta_angle;
		}
	}

	return rotors_added && tilts_added;
}

void ActuatorEffectivenessMCTilt::updateSetpoint(const matrix::Vector<float, NUM_AXES> &control_sp,
		int matrix_index, ActuatorVector &actuator_sp, const ActuatorVector &actuator_min,
		const ActuatorVector &actuator_max)
{
	(void)control_sp;
	(void)matrix_index;
	(void)actuator_min;
	(void)actuator_max;
	actuator_sp += _tilt_offsets;
}

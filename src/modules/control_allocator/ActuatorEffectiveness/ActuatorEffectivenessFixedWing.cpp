/*
 * Puts the propellers in the first columns and the surfaces after them, and remembers where the
 * surfaces start. getEffectivenessMatrix() has to run first, because allocateAuxilaryControls()
 * uses that start index to add flap and spoiler offsets to the right servos.
 */
#include "ActuatorEffectivenessFixedWing.hpp"

#include <uORB/topics/normalized_unsigned_setpoint.h>

ActuatorEffectivenessFixedWing::ActuatorEffectivenessFixedWing(ModuleParams *parent) :
	ModuleParams(parent),
	_rotors(this, ActuatorEffectivenessRotors::AxisConfiguration::FixedForward),
	_control_surfaces(this)
{
}

bool ActuatorEffectivenessFixedWing::getEffectivenessMatrix(Configuration &configuration,
		EffectivenessUpdateReason external_update)
{
	if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
		return false;
	}

	// Forward propellers' drag moment is a roll torque left to the surfaces.
	_rotors.enablePropellerTorque(false);
	const bool rotors_added = _rotors.addActuators(configuration);
	_stoppable_motors_mask = _rotors.getForwardsMotors();

	// Must be read between the two addActuators() calls: with one propeller the count is 1 here,
	// so surface 0 sits at index 1.
	_first_control_surface_idx = configuration.num_actuators_matrix[0];
	const bool surfaces_added = _control_surfaces.addActuators(configuration);

	return rotors_added && surfaces_added;
}

void ActuatorEffectivenessFixedWing::allocateAuxilaryControls(const float dt, int matrix_index,
		ActuatorVector &actuator_sp)
{
	(void)matrix_index;
	normalized_unsigned_setpoint_s setpoint;

	// Without a copied setpoint the flap slew does not advance and no flap offset is added in this
	// cycle.
	if (_flaps_setpoint_sub.copy(&setpoint)) {
		_control_surfaces.applyFlaps(setpoint.normalized_setpoint, _first_control_surface_idx, dt, actuator_sp);
	}

	if (_spoilers_setpoint_sub.copy(&setpoint)) {
		_control_surfaces.applySpoilers(setpoint.normalized_setpoint, _first_control_surface_idx, dt, actuator_sp);
	}
}

/*
 * Builds its matrix from one rotor block and marks every rotor as stoppable. Propeller drag
 * moments stay enabled, so a thruster also gives torque about its own axis.
 */
#pragma once

// An underwater vehicle: thrusters along configurable axes, each stopped
// while its setpoint is zero.

#include "ActuatorEffectivenessRotors.hpp"

class ActuatorEffectivenessUUV : public ModuleParams, public ActuatorEffectivenessStoppableMotors
{
public:
	explicit ActuatorEffectivenessUUV(ModuleParams *parent) : ModuleParams(parent), _rotors(this) {}

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override
	{
		if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
			return false;
		}

		const bool added = _rotors.addActuators(configuration);
		// One bit per configured rotor, whatever its axis; a degenerate rotor is included as well.
		_stoppable_motors_mask = _rotors.getMotors();
		return added;
	}

	void getDesiredAllocationMethod(AllocationMethod allocation_method_out[MAX_NUM_MATRICES]) const override
	{
		allocation_method_out[0] = AllocationMethod::SEQUENTIAL_DESATURATION;
	}

	void getNormalizeRPY(bool normalize[MAX_NUM_MATRICES]) const override { normalize[0] = true; }

	const char *name() const override { return "UUV"; }

private:
	ActuatorEffectivenessRotors _rotors;
};

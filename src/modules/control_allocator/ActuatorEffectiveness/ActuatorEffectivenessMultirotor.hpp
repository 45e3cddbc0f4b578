/*
 * Wraps one rotor block as a whole airframe: the block reads its parameters on construction, and
 * each external update appends its columns to the given configuration.
 */
#pragma once

// A multirotor: rotors only, geometry and axes from the parameters.

#include "ActuatorEffectivenessRotors.hpp"

class ActuatorEffectivenessMultirotor : public ModuleParams, public ActuatorEffectiveness
{
public:
	// The block's default arguments apply, so the axes come from the CA_ROTOR parameters and tilt
	// servos are ignored.
	explicit ActuatorEffectivenessMultirotor(ModuleParams *parent) : ModuleParams(parent), _mc_rotors(this) {}

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override
	{
		// Without an external update the configuration is left untouched.
		if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
			return false;
		}

		return _mc_rotors.addActuators(configuration);
	}

	void getDesiredAllocationMethod(AllocationMethod allocation_method_out[MAX_NUM_MATRICES]) const override
	{
		allocation_method_out[0] = AllocationMethod::SEQUENTIAL_DESATURATION;
	}

	void getNormalizeRPY(bool normalize[MAX_NUM_MATRICES]) const override { normalize[0] = true; }

	const char *name() const override { return "Multirotor"; }

private:
	ActuatorEffectivenessRotors _mc_rotors;
};

#pragma once

// An underwater vehicle: thrusters along configurable axes, each stopped
// while its setpoint is zero.

#include "ActuatorEffectivenessRotors.hpp"

class ActuatorEffectivenessUUV : public ModuleParams, public ActuatorEffectiveness
{
public:
	explicit ActuatorEffectivenessUUV(ModuleParams *parent) : ModuleParams(parent), _rotors(this) {}

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override
	{
		if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
			return false;
		}

		const bool added = _rotors.addActuators(configuration);
		_motors_mask = _rotors.getMotors();
		return added;
	}

	void getDesiredAllocationMethod(AllocationMethod allocation_method_out[MAX_NUM_MATRICES]) const override
	{
		allocation_method_out[0] = AllocationMethod::SEQUENTIAL_DESATURATION;
	}

	void getNormalizeRPY(bool normalize[MAX_NUM_MATRICES]) const override { normalize[0] = true; }

	void updateSetpoint(const matrix::Vector<float, NUM_AXES> &control_sp, int matrix_index,
			    ActuatorVector &actuator_sp, const ActuatorVector &actuator_min,
			    const ActuatorVector &actuator_max) override
	{
		(void)control_sp;
		(void)matrix_index;
		(void)actuator_min;
		(void)actuator_max;
		stopMaskedMotorsWithZeroThrust(_motors_mask, actuator_sp);
	}

	const char *name() const override { return "UUV"; }

private:
	ActuatorEffectivenessRotors _rotors;
	uint32_t _motors_mask{0};
};

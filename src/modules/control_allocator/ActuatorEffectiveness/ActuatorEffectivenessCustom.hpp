#pragma once

// A custom airframe: rotors along configurable axes (without drag moment)
// followed by control surfaces. Motors stop while their setpoint is zero.

#include "ActuatorEffectivenessControlSurfaces.hpp"
#include "ActuatorEffectivenessRotors.hpp"

class ActuatorEffectivenessCustom : public ModuleParams, public ActuatorEffectiveness
{
public:
	explicit ActuatorEffectivenessCustom(ModuleParams *parent) :
		ModuleParams(parent), _motors(this), _torque(this) {}

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override
	{
		if (external_update == EffectivenessUpdateReason::NO_EXTERNAL_UPDATE) {
			return false;
		}

		_motors.enablePropellerTorque(false);
		const bool motors_added = _motors.addActuators(configuration);
		_motors_mask = _motors.getMotors();
		const bool surfaces_added = _torque.addActuators(configuration);
		return motors_added && surfaces_added;
	}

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

	const char *name() const override { return "Custom"; }

private:
	ActuatorEffectivenessRotors _motors;
	ActuatorEffectivenessControlSurfaces _torque;
	uint32_t _motors_mask{0};
};

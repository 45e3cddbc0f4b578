#pragma once

// A custom airframe: rotors along configurable axes (without drag moment)
// followed by control surfaces. Motors stop while their setpoint is zero.

#include "ActuatorEffectivenessControlSurfaces.hpp"
#include "ActuatorEffectivenessRotors.hpp"

class ActuatorEffectivenessCustom : public ModuleParams, public ActuatorEffectivenessStoppableMotors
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
		_stoppable_motors_mask = _motors.getMotors();
		const bool surfaces_added = _torque.addActuators(configuration);
		return motors_added && surfaces_added;
	}

	const char *name() const override { return "Custom"; }

private:
	ActuatorEffectivenessRotors _motors;
	ActuatorEffectivenessControlSurfaces _torque;
};

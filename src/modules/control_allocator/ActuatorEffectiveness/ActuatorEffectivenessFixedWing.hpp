#pragma once

// A fixed wing: forward-pointing propellers (without drag moment) and
// control surfaces with flaps and spoilers. Forward motors stop while their
// setpoint is zero.

#include "ActuatorEffectivenessControlSurfaces.hpp"
#include "ActuatorEffectivenessRotors.hpp"

#include <uORB/Subscription.hpp>
#include <uORB/topics/normalized_unsigned_setpoint.h>

class ActuatorEffectivenessFixedWing : public ModuleParams, public ActuatorEffectivenessStoppableMotors
{
public:
	explicit ActuatorEffectivenessFixedWing(ModuleParams *parent);

	bool getEffectivenessMatrix(Configuration &configuration, EffectivenessUpdateReason external_update) override;

	const char *name() const override { return "Fixed Wing"; }

	void allocateAuxilaryControls(const float dt, int matrix_index, ActuatorVector &actuator_sp) override;

private:
	ActuatorEffectivenessRotors _rotors;
	ActuatorEffectivenessControlSurfaces _control_surfaces;

	uORB::Subscription _flaps_setpoint_sub{ORB_ID(flaps_setpoint)};
	uORB::Subscription _spoilers_setpoint_sub{ORB_ID(spoilers_setpoint)};

	int _first_control_surface_idx{0};
};

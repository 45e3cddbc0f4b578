#pragma once

// The normalized pseudo-inverse followed by removal of actuator saturation
// axis by axis, in a priority set by the air mode (MC_AIRMODE): without air
// mode thrust may only be lowered and yaw yields first; with roll/pitch air
// mode thrust may also rise for roll and pitch; with roll/pitch/yaw air mode
// it may rise for yaw too.

#include "ControlAllocationPseudoInverse.hpp"

#include <parameters/module_params.h>

class ControlAllocationSequentialDesaturation : public ControlAllocationPseudoInverse, public ModuleParams
{
public:
	ControlAllocationSequentialDesaturation() : ModuleParams(nullptr) {}

	void allocate() override;

	void updateParameters() override { updateParams(); }

	// The gain k that, applied as sp + k * desaturation_vector, brings the
	// actuators with a large enough share back into their range.
	float computeDesaturationGain(const ActuatorVector &desaturation_vector, const ActuatorVector &actuator_sp) const;

	void desaturateActuators(ActuatorVector &actuator_sp, const ActuatorVector &desaturation_vector,
				 bool increase_only = false) const;

private:
	ActuatorVector mixColumn(int axis) const;

	// actuator_sp = trim + mix * (control - control trim), yaw optional.
	void mixAxes(bool with_yaw);
	void mixYaw();
	void mixAirmodeDisabled();
	void mixAirmodeRP();
	void mixAirmodeRPY();

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::MC_AIRMODE>) _param_mc_airmode
	)
};

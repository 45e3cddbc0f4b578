#pragma once

// Altitude mode with a jerk-limited vertical speed: the stick's climb or
// descent rate is reached smoothly, and the height locks once the vehicle
// is at rest with the stick centred.

#include "ManualAltitude/FlightTaskManualAltitude.hpp"

#include <ManualVelocitySmoothingZ.hpp>

class FlightTaskManualAltitudeSmoothVel : public FlightTaskManualAltitude
{
public:
	FlightTaskManualAltitudeSmoothVel() = default;
	~FlightTaskManualAltitudeSmoothVel() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;

protected:
	void _ekfResetHandlerPositionZ(float delta_z) override;
	void _ekfResetHandlerVelocityZ(float delta_vz) override;
	void _updateSetpoints() override;

	ManualVelocitySmoothingZ _smoothing;

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTaskManualAltitude,
					(ParamFloat<tav::params::MPC_JERK_MAX>) _param_mpc_jerk_max,
					(ParamFloat<tav::params::MPC_ACC_UP_MAX>) _param_mpc_acc_up_max,
					(ParamFloat<tav::params::MPC_ACC_DOWN_MAX>) _param_mpc_acc_down_max
				       )
};

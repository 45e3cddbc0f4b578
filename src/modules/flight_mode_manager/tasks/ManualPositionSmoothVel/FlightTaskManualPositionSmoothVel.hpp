#pragma once

// Position mode with jerk-limited velocities on all three axes: the stick
// velocities are reached smoothly (the horizontal axes together), and the
// position locks per plane once the vehicle is at rest with the sticks centred.

#include "ManualPosition/FlightTaskManualPosition.hpp"

#include <ManualVelocitySmoothingXY.hpp>
#include <ManualVelocitySmoothingZ.hpp>

class FlightTaskManualPositionSmoothVel : public FlightTaskManualPosition
{
public:
	FlightTaskManualPositionSmoothVel() = default;
	~FlightTaskManualPositionSmoothVel() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	void reActivate() override;

protected:
	void _ekfResetHandlerPositionXY(const matrix::Vector2f &delta_xy) override;
	void _ekfResetHandlerVelocityXY(const matrix::Vector2f &delta_vxy) override;
	void _ekfResetHandlerPositionZ(float delta_z) override;
	void _ekfResetHandlerVelocityZ(float delta_vz) override;
	void _updateSetpoints() override;

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTaskManualPosition,
					(ParamFloat<tav::params::MPC_JERK_MAX>) _param_mpc_jerk_max,
					(ParamFloat<tav::params::MPC_ACC_UP_MAX>) _param_mpc_acc_up_max,
					(ParamFloat<tav::params::MPC_ACC_DOWN_MAX>) _param_mpc_acc_down_max
				       )

private:
	ManualVelocitySmoothingXY _smoothing_xy;
	ManualVelocitySmoothingZ _smoothing_z;
};

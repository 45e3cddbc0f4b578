#pragma once

// Lands the vehicle: descends at the landing speed (or, without a vertical
// velocity estimate, sinks gently) with the gear down. With MPC_LAND_RC_HELP
// the pilot may steer, turn and slow or speed up the descent with the sticks.

#include "FlightTask/FlightTask.hpp"

#include <Sticks.hpp>
#include <StickTiltXY.hpp>
#include <StickYaw.hpp>

class FlightTaskDescend : public FlightTask
{
public:
	FlightTaskDescend() = default;
	~FlightTaskDescend() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool update() override;

	// Downward acceleration of the sink without a vertical velocity (m/s^2).
	static constexpr float BLIND_SINK_ACCELERATION = 0.15f;
	// Downward acceleration per unit of raw vertical stick (m/s^2).
	static constexpr float STICK_ACCELERATION_GAIN = 10.f;

private:
	Sticks _sticks{this};
	StickTiltXY _stick_tilt_xy{this};
	StickYaw _stick_yaw{this};

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTask,
					(ParamInt<tav::params::MPC_LAND_RC_HELP>) _param_mpc_land_rc_help,
					(ParamFloat<tav::params::MPC_LAND_SPEED>) _param_mpc_land_speed,
					(ParamFloat<tav::params::MPC_THR_HOVER>) _param_mpc_thr_hover
				       )
};

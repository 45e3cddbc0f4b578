#pragma once

// Holds the vehicle without a pilot with what the estimate still gives: the
// position where it is known, else zero velocity; the height where it is
// known, else a descent at the landing speed, else a gentle blind sink.

#include "FlightTask/FlightTask.hpp"

class FlightTaskFailsafe : public FlightTask
{
public:
	FlightTaskFailsafe() = default;
	~FlightTaskFailsafe() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool update() override;

	// Downward acceleration of the blind sink (m/s^2).
	static constexpr float BLIND_SINK_ACCELERATION = 0.3f;

private:
	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTask,
					(ParamFloat<tav::params::MPC_LAND_SPEED>) _param_mpc_land_speed
				       )
};

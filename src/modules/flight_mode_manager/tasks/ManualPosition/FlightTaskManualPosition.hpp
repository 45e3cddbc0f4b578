#pragma once

// Position mode with direct velocity: the pitch/roll sticks command a
// horizontal velocity in the heading frame (limited by the estimator's
// largest usable speed and by collision prevention), and with the sticks
// centred the position locks once the vehicle has nearly stopped.

#include "ManualAltitude/FlightTaskManualAltitude.hpp"

#include <CollisionPrevention.hpp>
#include <WeatherVane.hpp>

class FlightTaskManualPosition : public FlightTaskManualAltitude
{
public:
	FlightTaskManualPosition() = default;
	~FlightTaskManualPosition() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool updateInitialize() override;

	// The lowest full-stick speed whatever the estimator allows (m/s).
	static constexpr float MIN_VELOCITY_SCALE = 0.3f;

protected:
	void _updateSetpoints() override;
	void _scaleSticks() override;

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTaskManualAltitude,
					(ParamFloat<tav::params::MPC_VEL_MANUAL>) _param_mpc_vel_manual,
					(ParamFloat<tav::params::MPC_VEL_MAN_SIDE>) _param_mpc_vel_man_side,
					(ParamFloat<tav::params::MPC_VEL_MAN_BACK>) _param_mpc_vel_man_back,
					(ParamFloat<tav::params::MPC_ACC_HOR_MAX>) _param_mpc_acc_hor_max
				       )

private:
	void _updateXYlock();

	uint8_t _reset_counter{0};
	WeatherVane _weathervane{this};
	CollisionPrevention _collision_prevention{this};
};

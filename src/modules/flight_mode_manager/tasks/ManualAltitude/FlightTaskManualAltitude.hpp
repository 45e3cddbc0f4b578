#pragma once

// Altitude mode: the vertical stick commands a climb or descent rate, and
// with the stick centred the height is held once the vehicle has nearly
// stopped (or the distance to the ground, with terrain following or terrain
// hold); the pitch/roll sticks tilt the vehicle, the yaw stick turns it. Near
// the ground the vertical speeds shrink towards the landing and take-off
// speeds.

#include "FlightTask/FlightTask.hpp"

#include <Sticks.hpp>
#include <StickTiltXY.hpp>
#include <StickYaw.hpp>

class FlightTaskManualAltitude : public FlightTask
{
public:
	FlightTaskManualAltitude() = default;
	~FlightTaskManualAltitude() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool updateInitialize() override;
	bool update() override;

	// MPC_ALT_MODE values.
	static constexpr int32_t ALT_MODE_TERRAIN_FOLLOW = 1;
	static constexpr int32_t ALT_MODE_TERRAIN_HOLD = 2;

protected:
	bool _checkTakeoff() override;
	void _ekfResetHandlerHeading(float delta_psi) override;

	virtual void _updateSetpoints();
	virtual void _scaleSticks();

	// Lets the weather vane turn the nose into the wind: no heading hold, and
	// its yaw rate added while the position is held.
	template<class Vane>
	void _applyWeatherVane(Vane &weathervane)
	{
		weathervane.update();

		if (weathervane.is_active()) {
			_yaw_setpoint = NAN;

			if (isfinite(_position_setpoint(0)) && isfinite(_position_setpoint(1))) {
				_yawspeed_setpoint += weathervane.getWeathervaneYawrate();
			}
		}
	}

	Sticks _sticks{this};
	StickTiltXY _stick_tilt_xy{this};
	StickYaw _stick_yaw{this};
	bool _sticks_data_required{true};

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTask,
					(ParamFloat<tav::params::MPC_HOLD_MAX_Z>) _param_mpc_hold_max_z,
					(ParamInt<tav::params::MPC_ALT_MODE>) _param_mpc_alt_mode,
					(ParamFloat<tav::params::MPC_HOLD_MAX_XY>) _param_mpc_hold_max_xy,
					(ParamFloat<tav::params::MPC_Z_P>) _param_mpc_z_p,
					(ParamFloat<tav::params::MPC_LAND_ALT1>) _param_mpc_land_alt1,
					(ParamFloat<tav::params::MPC_LAND_ALT2>) _param_mpc_land_alt2,
					(ParamFloat<tav::params::MPC_LAND_SPEED>) _param_mpc_land_speed,
					(ParamFloat<tav::params::MPC_TKO_SPEED>) _param_mpc_tko_speed
				       )

private:
	void _updateAltitudeLock();
	void _updateTerrainHold();
	void _terrainFollowing(bool apply_brake, bool stopped);
	void _respectMinAltitude();
	void _respectMaxAltitude();
	void _respectGroundSlowdown();
	void _updateDistanceLimits();

	uint8_t _reset_counter{0};
	bool _terrain_follow{false};
	bool _terrain_hold{false};
	float _min_distance_to_ground{-INFINITY};
	float _max_distance_to_ground{INFINITY};
	float _dist_to_ground_lock{NAN};
};

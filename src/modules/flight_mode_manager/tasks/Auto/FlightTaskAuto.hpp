#pragma once

// Flies the navigator's position setpoint triplet in the automatic modes:
// the previous, current and next setpoint become local waypoints, corners
// are cut and the track regained, and a jerk-limited trajectory leads to
// the target. Take-off climbs gently near the ground, landing slows down
// toward the ground (with optional stick nudging inside a circle), and the
// heading follows the setpoint, the mode of MPC_YAW_MODE or the weather
// vane, at a limited rate. Far outside the speed limits it brakes hard.

#include "FlightTask/FlightTask.hpp"
#include "ObstacleAvoidance.hpp"

#include <PositionSmoothing.hpp>
#include <StickAccelerationXY.hpp>
#include <StickYaw.hpp>
#include <Sticks.hpp>
#include <WeatherVane.hpp>
#include <mathlib/math/filter/AlphaFilter.hpp>
#include <uORB/topics/position_setpoint_triplet.h>
#include <uORB/topics/vehicle_status.h>

// The triplet's setpoint type.
enum class WaypointType : int {
	position = position_setpoint_s::SETPOINT_TYPE_POSITION,
	velocity = position_setpoint_s::SETPOINT_TYPE_VELOCITY,
	loiter = position_setpoint_s::SETPOINT_TYPE_LOITER,
	takeoff = position_setpoint_s::SETPOINT_TYPE_TAKEOFF,
	land = position_setpoint_s::SETPOINT_TYPE_LAND,
	idle = position_setpoint_s::SETPOINT_TYPE_IDLE
};

// Where the vehicle is relative to the track from the previous waypoint to the target.
enum class State {
	offtrack,
	target_behind,
	previous_infront,
	none
};

class FlightTaskAuto : public FlightTask
{
public:
	FlightTaskAuto();
	~FlightTaskAuto() override = default;

	void updateParams() override;
	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	void reActivate() override;
	bool updateInitialize() override;
	bool update() override;
	void overrideCruiseSpeed(float cruise_speed_m_s) override;

protected:
	bool _checkTakeoff() override { return _want_takeoff; }

	void _ekfResetHandlerPositionXY(const matrix::Vector2f &delta_xy) override;
	void _ekfResetHandlerVelocityXY(const matrix::Vector2f &delta_vxy) override;
	void _ekfResetHandlerPositionZ(float delta_z) override;
	void _ekfResetHandlerVelocityZ(float delta_vz) override;
	void _ekfResetHandlerHeading(float delta_psi) override;

private:
	bool _evaluateGlobalReference();
	bool _evaluateTriplets();
	State _getCurrentState();
	void _updateInternalWaypoints();
	void _set_heading_from_mode();
	void _prepareLandSetpoints();
	float _getLandSpeed() const;
	// The horizontal speed (m/s) at which the stick may still nudge the
	// landing toward the edge of the landing circle; 0 stops the nudge.
	float _nudgeSpeedLimit(const matrix::Vector2f &stick_xy) const;
	bool _rcHelpModifyYaw(float &yaw_sp);
	void _updateEmergencyBraking();
	void _updateTrajConstraints();
	void _limitYawRate();

	matrix::Vector3f _prev_prev_wp{};
	matrix::Vector3f _prev_wp{};
	matrix::Vector3f _target{};
	matrix::Vector3f _next_wp{};
	bool _prev_was_valid{false};
	bool _next_was_valid{false};
	float _mc_cruise_speed{NAN};
	WaypointType _type{WaypointType::idle};

	uORB::SubscriptionData<vehicle_status_s> _sub_vehicle_status{ORB_ID(vehicle_status)};

	State _current_state{State::none};
	float _target_acceptance_radius{0.f};
	float _yaw_sp_prev{NAN};
	AlphaFilter<float> _yawspeed_filter{};
	bool _yaw_sp_aligned{false};

	ObstacleAvoidance _obstacle_avoidance{};
	PositionSmoothing _position_smoothing{};
	matrix::Vector3f _unsmoothed_velocity_setpoint{};

	Sticks _sticks{this};
	StickAccelerationXY _stick_acceleration_xy{this};
	StickYaw _stick_yaw{this};

	matrix::Vector3f _land_position{};
	float _land_heading{0.f};
	WaypointType _type_previous{WaypointType::idle};
	bool _is_emergency_braking_active{false};
	bool _want_takeoff{false};

	matrix::Vector2f _lock_position_xy{NAN, NAN};
	bool _yaw_lock{false};

	uORB::SubscriptionData<position_setpoint_triplet_s> _sub_triplet_setpoint{ORB_ID(position_setpoint_triplet)};
	matrix::Vector3f _triplet_target{NAN, NAN, NAN};
	matrix::Vector3f _triplet_prev_wp{};
	matrix::Vector3f _triplet_next_wp{};
	matrix::Vector3f _closest_pt{};

	hrt_abstime _time_last_cruise_speed_override{0};
	MapProjection _reference_position{};
	float _reference_altitude{NAN};
	hrt_abstime _time_stamp_reference{0};

	WeatherVane _weathervane{this};
	matrix::Vector3f _initial_land_position{};

	float _land_alt1{10.f};   // MPC_LAND_ALT1, at least MPC_LAND_ALT2

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTask,
					(ParamFloat<tav::params::MPC_XY_CRUISE>) _param_mpc_xy_cruise,
					(ParamFloat<tav::params::NAV_MC_ALT_RAD>) _param_nav_mc_alt_rad,
					(ParamInt<tav::params::MPC_YAW_MODE>) _param_mpc_yaw_mode,
					(ParamBool<tav::params::COM_OBS_AVOID>) _param_com_obs_avoid,
					(ParamFloat<tav::params::MPC_YAWRAUTO_MAX>) _param_mpc_yawrauto_max,
					(ParamFloat<tav::params::MIS_YAW_ERR>) _param_mis_yaw_err,
					(ParamFloat<tav::params::MPC_ACC_HOR>) _param_mpc_acc_hor,
					(ParamFloat<tav::params::MPC_ACC_UP_MAX>) _param_mpc_acc_up_max,
					(ParamFloat<tav::params::MPC_ACC_DOWN_MAX>) _param_mpc_acc_down_max,
					(ParamFloat<tav::params::MPC_JERK_AUTO>) _param_mpc_jerk_auto,
					(ParamFloat<tav::params::MPC_JERK_MAX>) _param_mpc_jerk_max,
					(ParamFloat<tav::params::MPC_XY_TRAJ_P>) _param_mpc_xy_traj_p,
					(ParamFloat<tav::params::MPC_XY_ERR_MAX>) _param_mpc_xy_err_max,
					(ParamFloat<tav::params::MPC_LAND_SPEED>) _param_mpc_land_speed,
					(ParamFloat<tav::params::MPC_LAND_CRWL>) _param_mpc_land_crawl_speed,
					(ParamInt<tav::params::MPC_LAND_RC_HELP>) _param_mpc_land_rc_help,
					(ParamFloat<tav::params::MPC_LAND_RADIUS>) _param_mpc_land_radius,
					(ParamFloat<tav::params::MPC_LAND_ALT1>) _param_mpc_land_alt1,
					(ParamFloat<tav::params::MPC_LAND_ALT2>) _param_mpc_land_alt2,
					(ParamFloat<tav::params::MPC_LAND_ALT3>) _param_mpc_land_alt3,
					(ParamFloat<tav::params::MPC_Z_V_AUTO_UP>) _param_mpc_z_v_auto_up,
					(ParamFloat<tav::params::MPC_Z_V_AUTO_DN>) _param_mpc_z_v_auto_dn,
					(ParamFloat<tav::params::MPC_TKO_SPEED>) _param_mpc_tko_speed,
					(ParamFloat<tav::params::MPC_TKO_RAMP_T>) _param_mpc_tko_ramp_t
				       )
};

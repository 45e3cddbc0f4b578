#pragma once

// The multicopter position controller: for every local position estimate it
// takes the trajectory setpoint of the flight mode manager (or an offboard
// source), runs the take-off sequence, moves the setpoint along with
// estimator resets, substitutes a failsafe setpoint when the setpoint cannot
// be flown, keeps its parameters consistent, and turns the result through
// the position control law into the attitude setpoint of the attitude
// controller. A work item on the nav_and_controllers queue, woken by
// vehicle_local_position and at least every 100 ms.

#include "PositionControl/PositionControl.hpp"
#include "Takeoff/Takeoff.hpp"

#include <controllib/blocks.hpp>
#include <drivers/drv_hrt.h>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <slew_rate/SlewRate.hpp>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/hover_thrust_estimate.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/takeoff_status.h>
#include <uORB/topics/trajectory_setpoint.h>
#include <uORB/topics/vehicle_attitude_setpoint.h>
#include <uORB/topics/vehicle_constraints.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_local_position_setpoint.h>

class MulticopterPositionControl : public ModuleBase<MulticopterPositionControl>, public control::SuperBlock,
	public ModuleParams, public tav::ScheduledWorkItem
{
public:
	// With vtol the attitude setpoint goes to mc_virtual_attitude_setpoint.
	explicit MulticopterPositionControl(bool vtol = false);
	~MulticopterPositionControl() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	// Registers the position callback and runs once at once; false if the
	// registration fails.
	bool init();

	int print_status() override;

	// Runs once more to see the request.
	void request_stop() override;

private:
	static constexpr float MAX_SAFE_TILT_DEG = 89.f;

	void Run() override;

	// Refreshes the parameters on a change (or when forced), brings them into
	// line with each other and hands them to the control law.
	void parameters_update(bool force);

	// The states the control law works on; NaN where the estimate is not valid.
	PositionControlStates set_vehicle_states(const vehicle_local_position_s &vehicle_local_position);

	// A setpoint that needs only what the states still give: stop and hold
	// the height, descend at the landing speed without a horizontal velocity,
	// or sink gently without a vertical one. With warn, says so at most
	// every two seconds.
	trajectory_setpoint_s generateFailsafeSetpoint(hrt_abstime now, const PositionControlStates &states, bool warn);

	// Reports a parameter that was corrected to the operator.
	void report_constrained(uint32_t event_id, const char *text, float new_limit);

	// A parameter above limit is set to it, stored and reported.
	template<typename Param>
	void constrain_to_limit(Param &param, float limit, uint32_t event_id, const char *text);

	TakeoffHandling _takeoff;

	orb_advert_t _mavlink_log_pub{nullptr};
	uORB::PublicationData<takeoff_status_s> _takeoff_status_pub{ORB_ID(takeoff_status)};
	uORB::Publication<vehicle_attitude_setpoint_s> _vehicle_attitude_setpoint_pub;
	uORB::Publication<vehicle_local_position_setpoint_s> _local_pos_sp_pub{ORB_ID(vehicle_local_position_setpoint)};

	uORB::SubscriptionCallbackWorkItem _local_pos_sub{this, ORB_ID(vehicle_local_position)};
	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	uORB::Subscription _hover_thrust_estimate_sub{ORB_ID(hover_thrust_estimate)};
	uORB::Subscription _trajectory_setpoint_sub{ORB_ID(trajectory_setpoint)};
	uORB::Subscription _vehicle_constraints_sub{ORB_ID(vehicle_constraints)};
	uORB::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	uORB::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};

	hrt_abstime _time_stamp_last_loop{0};
	hrt_abstime _time_position_control_enabled{0};

	trajectory_setpoint_s _setpoint{PositionControl::empty_trajectory_setpoint};
	vehicle_control_mode_s _vehicle_control_mode{};

	vehicle_constraints_s _vehicle_constraints{};  // starts without limits (NaN speeds)

	vehicle_land_detected_s _vehicle_land_detected{};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MPC_XY_P>) _param_mpc_xy_p,
		(ParamFloat<tav::params::MPC_Z_P>) _param_mpc_z_p,
		(ParamFloat<tav::params::MPC_XY_VEL_P_ACC>) _param_mpc_xy_vel_p_acc,
		(ParamFloat<tav::params::MPC_XY_VEL_I_ACC>) _param_mpc_xy_vel_i_acc,
		(ParamFloat<tav::params::MPC_XY_VEL_D_ACC>) _param_mpc_xy_vel_d_acc,
		(ParamFloat<tav::params::MPC_Z_VEL_P_ACC>) _param_mpc_z_vel_p_acc,
		(ParamFloat<tav::params::MPC_Z_VEL_I_ACC>) _param_mpc_z_vel_i_acc,
		(ParamFloat<tav::params::MPC_Z_VEL_D_ACC>) _param_mpc_z_vel_d_acc,
		(ParamFloat<tav::params::MPC_XY_VEL_MAX>) _param_mpc_xy_vel_max,
		(ParamFloat<tav::params::MPC_Z_V_AUTO_UP>) _param_mpc_z_v_auto_up,
		(ParamFloat<tav::params::MPC_Z_VEL_MAX_UP>) _param_mpc_z_vel_max_up,
		(ParamFloat<tav::params::MPC_Z_V_AUTO_DN>) _param_mpc_z_v_auto_dn,
		(ParamFloat<tav::params::MPC_Z_VEL_MAX_DN>) _param_mpc_z_vel_max_dn,
		(ParamFloat<tav::params::MPC_TILTMAX_AIR>) _param_mpc_tiltmax_air,
		(ParamFloat<tav::params::MPC_THR_HOVER>) _param_mpc_thr_hover,
		(ParamBool<tav::params::MPC_USE_HTE>) _param_mpc_use_hte,
		(ParamFloat<tav::params::COM_SPOOLUP_TIME>) _param_com_spoolup_time,
		(ParamFloat<tav::params::MPC_TKO_RAMP_T>) _param_mpc_tko_ramp_t,
		(ParamFloat<tav::params::MPC_TKO_SPEED>) _param_mpc_tko_speed,
		(ParamFloat<tav::params::MPC_LAND_SPEED>) _param_mpc_land_speed,
		(ParamFloat<tav::params::MPC_VEL_MANUAL>) _param_mpc_vel_manual,
		(ParamFloat<tav::params::MPC_VEL_MAN_BACK>) _param_mpc_vel_man_back,
		(ParamFloat<tav::params::MPC_VEL_MAN_SIDE>) _param_mpc_vel_man_side,
		(ParamFloat<tav::params::MPC_XY_CRUISE>) _param_mpc_xy_cruise,
		(ParamFloat<tav::params::MPC_LAND_ALT2>) _param_mpc_land_alt2,
		(ParamInt<tav::params::MPC_POS_MODE>) _param_mpc_pos_mode,
		(ParamInt<tav::params::MPC_ALT_MODE>) _param_mpc_alt_mode,
		(ParamFloat<tav::params::MPC_TILTMAX_LND>) _param_mpc_tiltmax_lnd,
		(ParamFloat<tav::params::MPC_THR_MIN>) _param_mpc_thr_min,
		(ParamFloat<tav::params::MPC_THR_MAX>) _param_mpc_thr_max,
		(ParamFloat<tav::params::MPC_THR_XY_MARG>) _param_mpc_thr_xy_marg,
		(ParamFloat<tav::params::SYS_VEHICLE_RESP>) _param_sys_vehicle_resp,
		(ParamFloat<tav::params::MPC_ACC_HOR>) _param_mpc_acc_hor,
		(ParamFloat<tav::params::MPC_ACC_DOWN_MAX>) _param_mpc_acc_down_max,
		(ParamFloat<tav::params::MPC_ACC_UP_MAX>) _param_mpc_acc_up_max,
		(ParamFloat<tav::params::MPC_ACC_HOR_MAX>) _param_mpc_acc_hor_max,
		(ParamFloat<tav::params::MPC_JERK_AUTO>) _param_mpc_jerk_auto,
		(ParamFloat<tav::params::MPC_JERK_MAX>) _param_mpc_jerk_max,
		(ParamFloat<tav::params::MPC_MAN_Y_MAX>) _param_mpc_man_y_max,
		(ParamFloat<tav::params::MPC_MAN_Y_TAU>) _param_mpc_man_y_tau,
		(ParamFloat<tav::params::MPC_XY_VEL_ALL>) _param_mpc_xy_vel_all,
		(ParamFloat<tav::params::MPC_Z_VEL_ALL>) _param_mpc_z_vel_all
	)

	// Filtered derivatives of the velocity estimate (cut-off MPC_VELD_LP).
	control::BlockDerivative _vel_x_deriv;
	control::BlockDerivative _vel_y_deriv;
	control::BlockDerivative _vel_z_deriv;

	PositionControl _control;

	hrt_abstime _last_warn{0};

	bool _hover_thrust_initialized{false};

	// The tilt limit opens slowly from 0 after start and at take-off.
	SlewRate<float> _tilt_limit_slew_rate;

	uint8_t _vxy_reset_counter{0};
	uint8_t _vz_reset_counter{0};
	uint8_t _xy_reset_counter{0};
	uint8_t _z_reset_counter{0};
	uint8_t _heading_reset_counter{0};

	perf_counter_t _cycle_perf;
};

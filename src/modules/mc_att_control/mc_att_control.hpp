#pragma once

// The multicopter attitude controller: for every attitude estimate it turns
// the attitude setpoint (from the position controller, or from the sticks in
// the stabilized mode) into the body-rate setpoint of the rate controller,
// carrying the thrust setpoint along. A work item on the
// nav_and_controllers queue, woken by the vehicle_attitude publications.

#include <AttitudeControl.hpp>

#include <drivers/drv_hrt.h>
#include <mathlib/math/filter/AlphaFilter.hpp>
#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/autotune_attitude_control_status.h>
#include <uORB/topics/manual_control_setpoint.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/vehicle_attitude.h>
#include <uORB/topics/vehicle_attitude_setpoint.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_rates_setpoint.h>
#include <uORB/topics/vehicle_status.h>

class MulticopterAttitudeControl : public ModuleBase<MulticopterAttitudeControl>, public ModuleParams,
	public tav::WorkItem
{
public:
	// With vtol the stick-generated setpoints go to mc_virtual_attitude_setpoint.
	explicit MulticopterAttitudeControl(bool vtol = false);
	~MulticopterAttitudeControl() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	// Registers the attitude callback; false if that fails.
	bool init();

	// Runs once more to see the request.
	void request_stop() override;

private:
	void Run() override;

	void parameters_updated();

	// The stick-mode attitude setpoint: yaw from the integrated yaw stick,
	// tilt from roll and pitch, thrust through the throttle curve.
	void generate_attitude_setpoint(const matrix::Quatf &q, float dt, bool reset_yaw_sp);

	// Collective thrust for a throttle stick in [0, 1].
	float throttle_curve(float throttle_stick_input);

	AttitudeControl _attitude_control;

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	uORB::Subscription _autotune_attitude_control_status_sub{ORB_ID(autotune_attitude_control_status)};
	uORB::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	uORB::Subscription _vehicle_attitude_setpoint_sub{ORB_ID(vehicle_attitude_setpoint)};
	uORB::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	uORB::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	uORB::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	uORB::SubscriptionCallbackWorkItem _vehicle_attitude_sub{this, ORB_ID(vehicle_attitude)};

	uORB::Publication<vehicle_rates_setpoint_s> _vehicle_rates_setpoint_pub{ORB_ID(vehicle_rates_setpoint)};
	uORB::Publication<vehicle_attitude_setpoint_s> _vehicle_attitude_setpoint_pub;

	manual_control_setpoint_s _manual_control_setpoint{};
	vehicle_control_mode_s _vehicle_control_mode{};

	perf_counter_t _loop_perf;

	matrix::Vector3f _thrust_setpoint_body;

	float _man_yaw_sp{0.f};
	float _man_tilt_max{0.f};

	AlphaFilter<float> _man_roll_input_filter;
	AlphaFilter<float> _man_pitch_input_filter;

	hrt_abstime _last_run{0};
	hrt_abstime _last_attitude_setpoint{0};

	bool _reset_yaw_sp{true};
	bool _heading_good_for_control{true};
	bool _vehicle_type_rotary_wing{true};
	bool _vtol{false};
	bool _vtol_tailsitter{false};
	bool _vtol_in_transition_mode{false};

	uint8_t _quat_reset_counter{0};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MC_ROLL_P>) _param_mc_roll_p,
		(ParamFloat<tav::params::MC_PITCH_P>) _param_mc_pitch_p,
		(ParamFloat<tav::params::MC_YAW_P>) _param_mc_yaw_p,
		(ParamFloat<tav::params::MC_YAW_WEIGHT>) _param_mc_yaw_weight,

		(ParamFloat<tav::params::MC_ROLLRATE_MAX>) _param_mc_rollrate_max,
		(ParamFloat<tav::params::MC_PITCHRATE_MAX>) _param_mc_pitchrate_max,
		(ParamFloat<tav::params::MC_YAWRATE_MAX>) _param_mc_yawrate_max,

		(ParamInt<tav::params::MC_AIRMODE>) _param_mc_airmode,
		(ParamFloat<tav::params::MC_MAN_TILT_TAU>) _param_mc_man_tilt_tau,

		(ParamFloat<tav::params::MPC_MAN_TILT_MAX>) _param_mpc_man_tilt_max,
		(ParamFloat<tav::params::MPC_MAN_Y_MAX>) _param_mpc_man_y_max,
		(ParamFloat<tav::params::MPC_MANTHR_MIN>) _param_mpc_manthr_min,
		(ParamFloat<tav::params::MPC_THR_HOVER>) _param_mpc_thr_hover,
		(ParamFloat<tav::params::MPC_THR_MAX>) _param_mpc_thr_max,
		(ParamInt<tav::params::MPC_THR_CURVE>) _param_mpc_thr_curve
	)
};

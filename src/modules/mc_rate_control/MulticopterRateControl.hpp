/*
 * Declares the controller as one object that is both shell module and work item, and that keeps
 * its inputs between runs. Run reads the subscriptions, and the members carry setpoints, flags and
 * scale from a cycle that received a message to those that did not. init has to succeed before
 * gyro publications can wake Run, and request_stop schedules the final run itself.
 */
#pragma once

// The multicopter rate controller: for every angular-velocity sample it
// turns the body-rate setpoint (from the attitude controller, or from the
// sticks in acro) into a normalized torque and thrust demand for control
// allocation. A work item on the rate_ctrl queue, woken by the
// vehicle_angular_velocity publications.

#include <rate_control/RateControl.hpp>

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/actuator_controls_status.h>
#include <uORB/topics/battery_status.h>
#include <uORB/topics/control_allocator_status.h>
#include <uORB/topics/manual_control_setpoint.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/rate_ctrl_status.h>
#include <uORB/topics/vehicle_angular_velocity.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_rates_setpoint.h>
#include <uORB/topics/vehicle_status.h>
#include <uORB/topics/vehicle_thrust_setpoint.h>
#include <uORB/topics/vehicle_torque_setpoint.h>

class MulticopterRateControl : public ModuleBase<MulticopterRateControl>, public ModuleParams, public tav::WorkItem
{
public:
	// With vtol the torque and thrust go to the multicopter-virtual topics
	// that a VTOL supervisor blends.
	explicit MulticopterRateControl(bool vtol = false);
	~MulticopterRateControl() override;

	// An optional "vtol" after the verb selects the virtual topics; another word there starts the
	// normal controller.
	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	// Returns 0 without a reason and 1 with one, so custom_command reports failure.
	static int print_usage(const char *reason = nullptr);

	// Registers the angular-velocity callback; false if that fails.
	bool init();

	// Runs once more to see the request.
	void request_stop() override;

private:
	void Run() override;

	// Gains, limits and acro rates from the parameters.
	void parameters_updated();

	// Accumulates the squared published torque and publishes its mean over
	// each half second.
	void updateActuatorControlsStatus(const vehicle_torque_setpoint_s &torque_setpoint, float dt);

	// Holds the integrator and the saturation flags between runs.
	RateControl _rate_control;

	uORB::Subscription _battery_status_sub{ORB_ID(battery_status)};
	uORB::Subscription _control_allocator_status_sub{ORB_ID(control_allocator_status)};
	uORB::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	uORB::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	uORB::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	uORB::Subscription _vehicle_rates_setpoint_sub{ORB_ID(vehicle_rates_setpoint)};
	uORB::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	// The interval is in microseconds: changes are noticed at most once a second, which spares the
	// fast loop repeated reloads.
	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	// A publication here schedules the work item; the subscriptions above are polled from Run.
	uORB::SubscriptionCallbackWorkItem _vehicle_angular_velocity_sub{this, ORB_ID(vehicle_angular_velocity)};

	uORB::Publication<actuator_controls_status_s> _actuator_controls_status_pub{ORB_ID(actuator_controls_status_0)};
	uORB::PublicationMulti<rate_ctrl_status_s> _controller_status_pub{ORB_ID(rate_ctrl_status)};
	uORB::Publication<vehicle_rates_setpoint_s> _vehicle_rates_setpoint_pub{ORB_ID(vehicle_rates_setpoint)};
	// These two have no topic here because the constructor picks it from vtol.
	uORB::Publication<vehicle_torque_setpoint_s> _vehicle_torque_setpoint_pub;
	uORB::Publication<vehicle_thrust_setpoint_s> _vehicle_thrust_setpoint_pub;

	// All flags start false, so no torque goes out before a first mode message enables rate
	// control.
	vehicle_control_mode_s _vehicle_control_mode{};
	vehicle_status_s _vehicle_status{};

	// Both start true, so the integrator is held until the land detector reports flight.
	bool _landed{true};
	bool _maybe_landed{true};

	// Sample time of the last processed gyro message in microseconds, 0 before the first.
	hrt_abstime _last_run{0};

	perf_counter_t _loop_perf;

	// Full-stick rates in rad/s, refreshed by parameters_updated.
	matrix::Vector3f _acro_rate_max;
	// Target rates in rad/s, kept until the next setpoint or stick message replaces them.
	matrix::Vector3f _rates_setpoint;

	// Last usable scale; 0 means none has come yet and leaves torque and thrust unscaled.
	float _battery_status_scale{0.f};
	// Thrust before battery scaling. The scale is applied to the outgoing message and not to this
	// member, so it does not build up over cycles.
	matrix::Vector3f _thrust_setpoint;

	// Seconds summed in the current window, counting just the cycles that published a torque.
	float _energy_integration_time{0.f};
	// Squared torque times seconds for each axis; cleared together with the time above, since the
	// mean divides one by the other.
	float _control_energy[4] {};

	// Cached values that change when updateParams runs. Gains, limits and acro maximum rates then
	// still need parameters_updated to take effect, while the acro curves and the battery switch
	// are read directly in Run.
	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MC_ROLLRATE_P>) _param_mc_rollrate_p,
		(ParamFloat<tav::params::MC_ROLLRATE_I>) _param_mc_rollrate_i,
		(ParamFloat<tav::params::MC_RR_INT_LIM>) _param_mc_rr_int_lim,
		(ParamFloat<tav::params::MC_ROLLRATE_D>) _param_mc_rollrate_d,
		(ParamFloat<tav::params::MC_ROLLRATE_FF>) _param_mc_rollrate_ff,
		(ParamFloat<tav::params::MC_ROLLRATE_K>) _param_mc_rollrate_k,

		(ParamFloat<tav::params::MC_PITCHRATE_P>) _param_mc_pitchrate_p,
		(ParamFloat<tav::params::MC_PITCHRATE_I>) _param_mc_pitchrate_i,
		(ParamFloat<tav::params::MC_PR_INT_LIM>) _param_mc_pr_int_lim,
		(ParamFloat<tav::params::MC_PITCHRATE_D>) _param_mc_pitchrate_d,
		(ParamFloat<tav::params::MC_PITCHRATE_FF>) _param_mc_pitchrate_ff,
		(ParamFloat<tav::params::MC_PITCHRATE_K>) _param_mc_pitchrate_k,

		(ParamFloat<tav::params::MC_YAWRATE_P>) _param_mc_yawrate_p,
		(ParamFloat<tav::params::MC_YAWRATE_I>) _param_mc_yawrate_i,
		(ParamFloat<tav::params::MC_YR_INT_LIM>) _param_mc_yr_int_lim,
		(ParamFloat<tav::params::MC_YAWRATE_D>) _param_mc_yawrate_d,
		(ParamFloat<tav::params::MC_YAWRATE_FF>) _param_mc_yawrate_ff,
		(ParamFloat<tav::params::MC_YAWRATE_K>) _param_mc_yawrate_k,

		(ParamFloat<tav::params::MC_ACRO_R_MAX>) _param_mc_acro_r_max,
		(ParamFloat<tav::params::MC_ACRO_P_MAX>) _param_mc_acro_p_max,
		(ParamFloat<tav::params::MC_ACRO_Y_MAX>) _param_mc_acro_y_max,
		(ParamFloat<tav::params::MC_ACRO_EXPO>) _param_mc_acro_expo,
		(ParamFloat<tav::params::MC_ACRO_EXPO_Y>) _param_mc_acro_expo_y,
		(ParamFloat<tav::params::MC_ACRO_SUPEXPO>) _param_mc_acro_supexpo,
		(ParamFloat<tav::params::MC_ACRO_SUPEXPOY>) _param_mc_acro_supexpoy,

		(ParamBool<tav::params::MC_BAT_SCALE_EN>) _param_mc_bat_scale_en
	)
};

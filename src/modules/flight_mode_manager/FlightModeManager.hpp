#pragma once

// The flight mode manager: for every local position estimate (at most every
// 20 ms) it picks the flight task the navigation state asks for, falling back
// to the next task that can run, lets it compute its setpoints and publishes
// them as trajectory_setpoint and vehicle_constraints for the position
// controller, and landing_gear when the task changes the gear. Exactly one
// task exists at a time, built in place in one storage area.

#include "FlightTasks.hpp"

#include <drivers/drv_hrt.h>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionData.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/home_position.h>
#include <uORB/topics/landing_gear.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/takeoff_status.h>
#include <uORB/topics/trajectory_setpoint.h>
#include <uORB/topics/vehicle_attitude_setpoint.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_constraints.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_status.h>

class FlightModeManager : public ModuleBase<FlightModeManager>, public ModuleParams, public tav::WorkItem
{
public:
	FlightModeManager();
	~FlightModeManager() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	// Registers the position callback; false if that fails.
	bool init();

	int print_status() override;

	// Runs once more to see the request.
	void request_stop() override;

	FlightTaskIndex currentTaskIndex() const { return _current_task.index; }

private:
	// Commands are applied only this long after they were sent.
	static constexpr hrt_abstime COMMAND_TIMEOUT_US = 200000;
	static constexpr uint32_t POSITION_INTERVAL_US = 20000;

	void Run() override;
	void updateParams() override;

	void start_flight_task();
	FlightTaskError switchTask(FlightTaskIndex new_task_index);

	// Destroys the current task and builds the one at `task_index` (none for
	// None); true if the index names no task of this system.
	bool _initTask(FlightTaskIndex task_index);

	// A position mode task as MPC_POS_MODE chooses it.
	FlightTaskError switchPositionTask();

	void handleCommand(const vehicle_command_s &command);
	void tryApplyCommandIfAny();
	void generateTrajectorySetpoint(float dt, const vehicle_local_position_s &vehicle_local_position);
	void limitAltitude(trajectory_setpoint_s &setpoint, const vehicle_local_position_s &vehicle_local_position);

	bool isAnyTaskActive() const { return _current_task.task != nullptr; }

	TaskUnion _task_union;
	flight_task_t _current_task{nullptr, FlightTaskIndex::None};

	int8_t _old_landing_gear_position{landing_gear_s::GEAR_KEEP};
	uint8_t _takeoff_state{takeoff_status_s::TAKEOFF_STATE_UNINITIALIZED};
	bool _no_matching_task_error_printed{false};
	perf_counter_t _loop_perf;
	hrt_abstime _time_stamp_last_loop{0};

	vehicle_command_s _current_command{};
	bool _command_failed{false};

	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::Subscription _takeoff_status_sub{ORB_ID(takeoff_status)};
	uORB::Subscription _vehicle_attitude_setpoint_sub{ORB_ID(vehicle_attitude_setpoint)};
	uORB::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};
	uORB::SubscriptionData<home_position_s> _home_position_sub{ORB_ID(home_position)};
	uORB::SubscriptionData<vehicle_control_mode_s> _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	uORB::SubscriptionData<vehicle_land_detected_s> _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	uORB::SubscriptionData<vehicle_status_s> _vehicle_status_sub{ORB_ID(vehicle_status)};
	uORB::SubscriptionCallbackWorkItem _vehicle_local_position_sub{this, ORB_ID(vehicle_local_position)};

	uORB::Publication<landing_gear_s> _landing_gear_pub{ORB_ID(landing_gear)};
	uORB::Publication<trajectory_setpoint_s> _trajectory_setpoint_pub{ORB_ID(trajectory_setpoint)};
	uORB::Publication<vehicle_constraints_s> _vehicle_constraints_pub{ORB_ID(vehicle_constraints)};

	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::LNDMC_ALT_MAX>) _param_lndmc_alt_max,
		(ParamInt<tav::params::MPC_POS_MODE>) _param_mpc_pos_mode
	)
};

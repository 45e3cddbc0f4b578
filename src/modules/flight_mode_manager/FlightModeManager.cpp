/*
 * Chooses which flight task steers the vehicle and publishes that task's setpoint, constraints and
 * landing gear whenever a new local position arrives. Run() refreshes its inputs, lets
 * start_flight_task() pick the task, offers it pending commands and then asks it for a setpoint;
 * commands come after the choice because they go to the chosen task. At most one task exists at a
 * time, built in storage that all tasks share, with _current_task holding its pointer and index.
 * switchTask() carries the old task's setpoint and reset counters over to the new one, and
 * _initTask() does the destroying and building.
 */
#include "FlightModeManager.hpp"

#include <mathlib/math/Limits.hpp>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>

#include <inttypes.h>
#include <new>
#include <string.h>

namespace
{
constexpr float DT_MIN = 0.0002f;
constexpr float DT_MAX = 0.1f;
// Other values of the position mode parameter aren't accepted: switchPositionTask() replaces them
// with 4.
constexpr int32_t POS_MODE_DIRECT_VELOCITY = 0;
constexpr int32_t POS_MODE_SMOOTHED_VELOCITY = 3;
constexpr int32_t POS_MODE_ACCELERATION = 4;
// The speed type of a change-speed command (param1) that sets the ground speed.
constexpr int SPEED_TYPE_GROUNDSPEED = 1;

// Builds a task in its member of the storage area, cleared first unless told not to.
template<class Task>
FlightTask *build(Task &slot, bool clear = true)
{
	// The storage may have held another task before, and this wipes its bytes before the
	// constructor runs.
	if (clear) {
		memset(static_cast<void *>(&slot), 0, sizeof(Task));
	}

	// Placement new takes no memory of its own, so the task must be ended by a direct destructor
	// call, as _initTask() does, and never by delete.
	return new (&slot) Task();
}
} // namespace

FlightModeManager::FlightModeManager() :
	ModuleParams(nullptr),
	WorkItem(MODULE_NAME, tav::wq_configurations::nav_and_controllers),
	_loop_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle"))
{
	updateParams();

	// Each task once, so that every task's parameters are marked used.
	for (int i = 0; i < static_cast<int>(FlightTaskIndex::Count); i++) {
		// Each call destroys the task built by the one before. Indexes without a task are refused
		// and change nothing.
		_initTask(static_cast<FlightTaskIndex>(i));
	}

	_initTask(FlightTaskIndex::None);
}

FlightModeManager::~FlightModeManager()
{
	// The shared storage doesn't know which task it holds, so the running one has to be destroyed
	// by hand.
	_initTask(FlightTaskIndex::None);
	perf_free(_loop_perf);
}

bool FlightModeManager::init()
{
	if (!_vehicle_local_position_sub.registerCallback()) {
		TAV_ERR("callback registration failed");
		return false;
	}

	_vehicle_local_position_sub.set_interval_us(POSITION_INTERVAL_US);
	_time_stamp_last_loop = hrt_absolute_time();
	return true;
}

void FlightModeManager::request_stop()
{
	// The flag is set before the run is scheduled, so that run sees it. Without ScheduleNow() the
	// stop would wait for the next position message, which may never come.
	ModuleBase::request_stop();
	ScheduleNow();
}

void FlightModeManager::Run()
{
	if (should_exit()) {
		// The callback is removed first so that no new message schedules this item during the
		// cleanup. Nothing of the object is used after exit_and_cleanup().
		_vehicle_local_position_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	perf_begin(_loop_perf);

	if (_parameter_update_sub.updated()) {
		parameter_update_s update{};
		_parameter_update_sub.copy(&update);
		updateParams();
	}

	vehicle_local_position_s vehicle_local_position{};

	// Without a new position nothing is chosen or published, so a run scheduled for another reason
	// leaves the task alone.
	if (_vehicle_local_position_sub.update(&vehicle_local_position)) {
		// The timestamps are unsigned, so a sample older than the last one would wrap to a huge
		// difference. The signed cast turns it negative: 3000 after 5000 gives -2000 us, or -0.002
		// s, which is raised to 0.0002 s. A gap of half a second is cut to 0.1 s.
		const float dt = math::constrain(static_cast<float>(static_cast<int64_t>(vehicle_local_position.timestamp_sample
						 - _time_stamp_last_loop)) * 1e-6f, DT_MIN, DT_MAX);
		_time_stamp_last_loop = vehicle_local_position.timestamp_sample;

		_home_position_sub.update();
		_vehicle_control_mode_sub.update();
		_vehicle_land_detected_sub.update();
		_vehicle_status_sub.update();

		start_flight_task();

		vehicle_command_s command{};

		// Empties the queue in order: each speed change is applied as it comes, but of several
		// orbit commands just the last is kept.
		while (_vehicle_command_sub.update(&command)) {
			handleCommand(command);
		}

		tryApplyCommandIfAny();

		if (isAnyTaskActive()) {
			generateTrajectorySetpoint(dt, vehicle_local_position);
		}
	}

	perf_end(_loop_perf);
}

void FlightModeManager::updateParams()
{
	ModuleParams::updateParams();

	if (isAnyTaskActive()) {
		_current_task.task->updateParams();
	}
}

FlightTaskError FlightModeManager::switchPositionTask()
{
	switch (_param_mpc_pos_mode.get()) {
	case POS_MODE_DIRECT_VELOCITY:
		return switchTask(FlightTaskIndex::ManualPosition);

	case POS_MODE_SMOOTHED_VELOCITY:
		return switchTask(FlightTaskIndex::ManualPositionSmoothVel);

	case POS_MODE_ACCELERATION:
		return switchTask(FlightTaskIndex::ManualAcceleration);

	default:
		TAV_ERR("MPC_POS_MODE %" PRId32 " invalid, resetting", _param_mpc_pos_mode.get());
		// Stored and committed so that the next cycle finds a valid mode; otherwise the error
		// would be logged again on each call.
		_param_mpc_pos_mode.set(POS_MODE_ACCELERATION);
		_param_mpc_pos_mode.commit();
		return switchTask(FlightTaskIndex::ManualAcceleration);
	}
}

// Runs for each position sample, which is cheap while nothing changes, because switchTask()
// returns at once for the running task. When a task can't run, the choice falls from automatic to
// position, then altitude, descend, failsafe and finally none. matching_task_running turns false
// once the state's own task was not available, even if a later one works.
void FlightModeManager::start_flight_task()
{
	const vehicle_status_s &status = _vehicle_status_sub.get();
	const vehicle_control_mode_s &control_mode = _vehicle_control_mode_sub.get();

	if (status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
		switchTask(FlightTaskIndex::None);
		return;
	}

	if (status.in_transition_mode && control_mode.flag_control_altitude_enabled) {
		switchTask(FlightTaskIndex::Transition);
		return;
	}

	const uint8_t nav_state = status.nav_state;
	bool matching_task_running = true;
	bool task_failure = false;

	if (nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_FOLLOW_TARGET) {
		// No follow-target task on this system.
		matching_task_running = false;
		task_failure = true;

	} else if (nav_state == vehicle_status_s::NAVIGATION_STATE_ORBIT && !_command_failed) {
		// No orbit task on this system.
		matching_task_running = false;
		task_failure = true;
	}

	bool found_some_task = task_failure;

	// A state whose own task this system lacks goes to the position task
	// below; building the automatic task first would rebuild the position
	// task in every cycle and lose its hold.
	if (control_mode.flag_control_auto_enabled && nav_state != vehicle_status_s::NAVIGATION_STATE_DESCEND
	    && !task_failure) {
		found_some_task = true;

		if (switchTask(FlightTaskIndex::Auto) != FlightTaskError::NoError) {
			matching_task_running = false;
			task_failure = true;
		}
	}

	if (nav_state == vehicle_status_s::NAVIGATION_STATE_POSCTL || task_failure) {
		found_some_task = true;
		// From here task_failure speaks of the position task alone. If the automatic task failed
		// and this one runs, it becomes false and the altitude task isn't tried, while
		// matching_task_running stays false, so the mismatch is still reported.
		task_failure = switchPositionTask() != FlightTaskError::NoError;
		matching_task_running = matching_task_running && !task_failure;
	}

	bool run_descend = false;

	if (nav_state == vehicle_status_s::NAVIGATION_STATE_ALTCTL || task_failure) {
		// The altitude task follows the position mode: the direct one for mode 0, the smoothed one
		// for the rest.
		const FlightTaskIndex altitude_task = (_param_mpc_pos_mode.get() == POS_MODE_DIRECT_VELOCITY)
						      ? FlightTaskIndex::ManualAltitude : FlightTaskIndex::ManualAltitudeSmoothVel;

		if (switchTask(altitude_task) != FlightTaskError::NoError) {
			matching_task_running = false;
			run_descend = true;
		}

	} else if (nav_state == vehicle_status_s::NAVIGATION_STATE_DESCEND) {
		run_descend = true;

	} else if (!found_some_task) {
		switchTask(FlightTaskIndex::None);
	}

	bool descend_replaced = false;

	// A failsafe task in place of descend counts as a mismatch, though a task is running;
	// descend_replaced keeps that apart.
	if (run_descend && switchTask(FlightTaskIndex::Descend) != FlightTaskError::NoError) {
		if (switchTask(FlightTaskIndex::Failsafe) == FlightTaskError::NoError) {
			descend_replaced = true;

		} else {
			matching_task_running = false;
			switchTask(FlightTaskIndex::None);
		}
	}

	const bool mismatch = !matching_task_running || descend_replaced;

	if (mismatch && control_mode.flag_armed && !_no_matching_task_error_printed) {
		TAV_ERR("Matching flight task was not able to run, Nav state: %u, Task: %d",
			static_cast<unsigned>(nav_state), static_cast<int>(_current_task.index));
	}

	// Follows the mismatch itself, so the error is logged at most once while it lasts and can be
	// logged again after a cycle with a matching task.
	_no_matching_task_error_printed = mismatch;
}

// The two failures differ in what they leave: after InvalidTask the old task is still running,
// after ActivationFailed there is none. Asking for the running task succeeds without restarting
// it.
FlightTaskError FlightModeManager::switchTask(FlightTaskIndex new_task_index)
{
	if (new_task_index == _current_task.index) {
		return FlightTaskError::NoError;
	}

	trajectory_setpoint_s last_setpoint = FlightTask::empty_trajectory_setpoint;
	ekf_reset_counters_s last_reset_counters{};

	// Copied before _initTask(), which destroys the task they come from. With no task running, the
	// new one gets the empty setpoint and zero counters.
	if (isAnyTaskActive()) {
		last_setpoint = _current_task.task->getTrajectorySetpoint();
		last_reset_counters = _current_task.task->getResetCounters();
	}

	if (_initTask(new_task_index)) {
		return FlightTaskError::InvalidTask;
	}

	if (new_task_index == FlightTaskIndex::None) {
		return FlightTaskError::NoError;
	}

	if (!_current_task.task->updateInitialize() || !_current_task.task->activate(last_setpoint)) {
		_initTask(FlightTaskIndex::None);
		return FlightTaskError::ActivationFailed;
	}

	_current_task.task->setResetCounters(last_reset_counters);
	_command_failed = false;
	return FlightTaskError::NoError;
}

bool FlightModeManager::_initTask(FlightTaskIndex task_index)
{
	// An index with no task on this system leaves the running task alone, so
	// that falling back from it does not restart that task every cycle.
	TaskUnion &u = _task_union;
	// The switch just selects how to build. The old task is destroyed further down, so the default
	// case can return true, meaning failure, with nothing changed.
	FlightTask *(*builder)(TaskUnion &) = nullptr;

	switch (task_index) {
	case FlightTaskIndex::None:
		break;

	case FlightTaskIndex::Auto:
		builder = [](TaskUnion & t) { return build(t.autonomous); };
		break;

	case FlightTaskIndex::Descend:
		builder = [](TaskUnion & t) { return build(t.descend); };
		break;

	case FlightTaskIndex::ManualAcceleration:
		builder = [](TaskUnion & t) { return build(t.manual_acceleration); };
		break;

	case FlightTaskIndex::ManualAltitude:
		builder = [](TaskUnion & t) { return build(t.manual_altitude); };
		break;

	case FlightTaskIndex::ManualAltitudeSmoothVel:
		builder = [](TaskUnion & t) { return build(t.manual_altitude_smooth_vel); };
		break;

	case FlightTaskIndex::ManualPosition:
		builder = [](TaskUnion & t) { return build(t.manual_position); };
		break;

	case FlightTaskIndex::ManualPositionSmoothVel:
		builder = [](TaskUnion & t) { return build(t.manual_position_smooth_vel); };
		break;

	case FlightTaskIndex::Failsafe:
		builder = [](TaskUnion & t) { return build(t.failsafe); };
		break;

	case FlightTaskIndex::Transition:
		builder = [](TaskUnion & t) { return build(t.transition, false); };
		break;

	default:
		return true;
	}

	if (isAnyTaskActive()) {
		// Must come before the builder, which constructs the new task in the same memory.
		_current_task.task->~FlightTask();
	}

	_current_task = {nullptr, FlightTaskIndex::None};

	if (builder != nullptr) {
		_current_task = {builder(u), task_index};
	}

	return false;
}

void FlightModeManager::handleCommand(const vehicle_command_s &command)
{
	if (command.command == vehicle_command_s::VEHICLE_CMD_DO_ORBIT) {
		// Kept and not applied here: tryApplyCommandIfAny() offers it to the task until it is
		// taken or too old.
		_current_command = command;
		_command_failed = false;

	} else if (command.command == vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED) {
		// Adding 0.5 before the cast rounds a value that came as a float: 0.9999 becomes 1.4999
		// and then 1. A speed of zero, below zero or NAN is ignored, and a command that arrives
		// with no task running is dropped.
		if (isAnyTaskActive() && static_cast<int>(command.param1 + 0.5f) == SPEED_TYPE_GROUNDSPEED
		    && command.param2 > 0.f) {
			_current_task.task->overrideCruiseSpeed(command.param2);
		}
	}
}

void FlightModeManager::tryApplyCommandIfAny()
{
	if (!isAnyTaskActive() || _current_command.command == 0
	    || hrt_absolute_time() >= _current_command.timestamp + COMMAND_TIMEOUT_US) {
		return;
	}

	bool success = false;

	// The return value says whether the task took the command, `success` whether its parameters
	// could be used. A command not taken stays pending for the next cycle until COMMAND_TIMEOUT_US
	// has passed.
	if (_current_task.task->applyCommandParameters(_current_command, success)) {
		_current_command.command = 0;

		if (!success) {
			switchTask(FlightTaskIndex::Failsafe);
			// Set after the switch, because a successful switchTask() sets this flag to false.
			_command_failed = true;
		}
	}
}

void FlightModeManager::generateTrajectorySetpoint(float dt, const vehicle_local_position_s &vehicle_local_position)
{
	(void)dt;
	// Needs a running task; Run() checks for one after the commands, since a failed command can
	// switch tasks.
	FlightTask &task = *_current_task.task;

	trajectory_setpoint_s setpoint = FlightTask::empty_trajectory_setpoint;
	vehicle_constraints_s constraints = FlightTask::empty_constraints;

	// If either step fails, the empty setpoint and constraints are published instead of old
	// values.
	if (task.updateInitialize() && task.update()) {
		setpoint = task.getTrajectorySetpoint();
		constraints = task.getConstraints();
	}

	limitAltitude(setpoint, vehicle_local_position);

	takeoff_status_s takeoff_status{};

	if (_takeoff_status_sub.update(&takeoff_status)) {
		_takeoff_state = takeoff_status.takeoff_state;
	}

	if (_takeoff_state <= takeoff_status_s::TAKEOFF_STATE_READY_FOR_TAKEOFF) {
		// Until takeoff the task is started afresh in each cycle. This comes after the setpoint
		// was fetched, so it affects the next one.
		task.reActivate();
	}

	const hrt_abstime now = hrt_absolute_time();
	setpoint.timestamp = now;
	_trajectory_setpoint_pub.publish(setpoint);
	constraints.timestamp = now;
	_vehicle_constraints_pub.publish(constraints);

	const int8_t gear = task.getGear().landing_gear;

	if (gear != _old_landing_gear_position && gear != landing_gear_s::GEAR_KEEP) {
		landing_gear_s landing_gear{};
		landing_gear.timestamp = now;
		landing_gear.landing_gear = gear;
		_landing_gear_pub.publish(landing_gear);
	}

	// Also remembers GEAR_KEEP, which is never published. A task that asks for down, keep and down
	// again therefore has down published twice.
	_old_landing_gear_position = gear;
}

void FlightModeManager::limitAltitude(trajectory_setpoint_s &setpoint,
				      const vehicle_local_position_s &vehicle_local_position)
{
	const home_position_s &home = _home_position_sub.get();

	if (_param_lndmc_alt_max.get() < 0.f || !home.valid_alt
	    || !vehicle_local_position.z_valid || !vehicle_local_position.v_z_valid) {
		return;
	}

	// z points down, so higher means smaller. With home at z = -2 and a limit of 50 the ceiling is
	// -52; a vehicle at -53 gets -52 as its position setpoint, and a climb of -1 becomes 0. A
	// negative limit switches this off.
	const float min_z = home.z - _param_lndmc_alt_max.get();

	if (vehicle_local_position.z < min_z) {
		// Above the ceiling: back to it, descending only.
		setpoint.position[2] = min_z;
		setpoint.velocity[2] = math::max(setpoint.velocity[2], 0.f);
	}
}

int FlightModeManager::print_status()
{
	if (isAnyTaskActive()) {
		TAV_INFO("Running, active flight task: %" PRIu32, static_cast<uint32_t>(_current_task.index));

	} else {
		TAV_INFO("Running, no flight task active");
	}

	perf_print_counter(_loop_perf);
	return 0;
}

int FlightModeManager::task_spawn(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return start_work_item(new (std::nothrow) FlightModeManager());
}

int FlightModeManager::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int FlightModeManager::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("flight_mode_manager", "controller");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");

	return (reason == nullptr) ? 0 : 1;
}

extern "C" int flight_mode_manager_main(int argc, char *argv[])
{
	return FlightModeManager::main(argc, argv);
}

/*
 * Chooses one of several pilot inputs, publishes it as the vehicle's setpoint, and turns stick
 * gestures and switch changes into action requests, landing gear commands and camera commands.
 * Run() takes in vehicle status and parameters first, then offers the new samples to the selector,
 * and acts on gesture, stick movement and switches only while the selected setpoint is valid. The
 * previous switch record, the hysteresis timers and the stick differentiators carry state from run
 * to run, and losing the input resets the last two. Runs come from a 200 ms timer and from
 * callbacks on the selected input and the switches.
 */
#include "ManualControl.hpp"

#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/module_usage.h>

#include <math.h>

namespace
{

// The longest wait between two runs. It makes sure the loss of an input is noticed even when no
// topic wakes the module any more.
constexpr hrt_abstime CYCLE_INTERVAL_US{200000};
constexpr uint8_t CAMERA_COMPONENT{100};

} // namespace

ManualControl::ManualControl() :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, tav::wq_configurations::hp_default)
{
	// Loads the hold times and the selector's settings before the first run uses them.
	parametersUpdated();
}

ManualControl::~ManualControl()
{
	perf_free(_loop_perf);
	perf_free(_loop_interval_perf);
}

void ManualControl::request_stop()
{
	ModuleBase::request_stop();
	// Run() does the actual cleanup, so it is scheduled at once and does not wait up to 200 ms for
	// the timer.
	ScheduleNow();
}

// The position in the table is the parameter's value, so entries must not be moved: 7 gives
// offboard, 9 is an unused value. Anything outside 0 to 15 gives -1 as well, which
// sendActionRequest() drops.
int ManualControl::mode_of_slot_value(int32_t value)
{
	// COM_FLTMODEn value -> navigation state (-1: none).
	static constexpr int8_t MODES[] = {
		vehicle_status_s::NAVIGATION_STATE_MANUAL,
		vehicle_status_s::NAVIGATION_STATE_ALTCTL,
		vehicle_status_s::NAVIGATION_STATE_POSCTL,
		vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION,
		vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER,
		vehicle_status_s::NAVIGATION_STATE_AUTO_RTL,
		vehicle_status_s::NAVIGATION_STATE_ACRO,
		vehicle_status_s::NAVIGATION_STATE_OFFBOARD,
		vehicle_status_s::NAVIGATION_STATE_STAB,
		-1,
		vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF,
		vehicle_status_s::NAVIGATION_STATE_AUTO_LAND,
		vehicle_status_s::NAVIGATION_STATE_AUTO_FOLLOW_TARGET,
		vehicle_status_s::NAVIGATION_STATE_AUTO_PRECLAND,
		vehicle_status_s::NAVIGATION_STATE_ORBIT,
		vehicle_status_s::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF,
	};
	constexpr int32_t COUNT = static_cast<int32_t>(sizeof(MODES) / sizeof(MODES[0]));
	return (value >= 0 && value < COUNT) ? MODES[value] : -1;
}

void ManualControl::parametersUpdated()
{
	// Milliseconds to microseconds, widened to 64 bits before the multiplication. The time applies
	// to leaving the false state: a gesture or button must be held this long before it counts.
	const hrt_abstime hold_us = static_cast<hrt_abstime>(_param_com_rc_arm_hyst.get()) * 1000;
	_stick_arm_hysteresis.set_hysteresis_time_from(false, hold_us);
	_stick_disarm_hysteresis.set_hysteresis_time_from(false, hold_us);
	_button_hysteresis.set_hysteresis_time_from(false, hold_us);

	_selector.setRcInMode(_param_com_rc_in_mode.get());
	// Seconds to microseconds: 0.5 becomes 500000.
	_selector.setTimeout(static_cast<uint64_t>(_param_com_rc_loss_t.get() * 1e6f));

	// The rest only settles conflicts with the arm gesture, so it does not matter when the gesture
	// is off.
	if (!_param_man_arm_gesture.get()) {
		return;
	}

	// The parameter belongs to another part of the system and may not exist, so both the lookup
	// and the read are checked. A channel above 0 means an arm switch is mapped.
	const param_t arm_switch = param_find("RC_MAP_ARM_SW");
	int32_t arm_switch_channel = 0;

	if (arm_switch != PARAM_INVALID && param_get(arm_switch, &arm_switch_channel) == 0 && arm_switch_channel > 0) {
		// The switch wins over the gesture. commit() stores the change in the parameter itself, so
		// the gesture stays off when the switch is unmapped later, until someone turns it on
		// again.
		_param_man_arm_gesture.set(false);
		_param_man_arm_gesture.commit();
		mavlink_log_critical(&_mavlink_log_pub, "Arm stick gesture disabled if arm switch in use\t");
		events::send(31784367, {events::LogLevel::Info, events::LogLevelInternal::Disabled},
			     "Arm stick gesture disabled if arm switch in use");
	}

	// Asks for the gesture again, since the block above may just have turned it off. Here the
	// gesture wins: an airmode of 2 is set back to 1. Run() reads the vehicle status before the
	// parameters, so the vehicle type is up to date.
	if (_param_man_arm_gesture.get() && (_rotary_wing || _vtol)) {
		const param_t airmode = param_find("MC_AIRMODE");
		int32_t airmode_value = 0;

		if (airmode != PARAM_INVALID && param_get(airmode, &airmode_value) == 0 && airmode_value == 2) {
			const int32_t roll_pitch = 1;
			param_set(airmode, &roll_pitch);
			mavlink_log_critical(&_mavlink_log_pub, "Yaw Airmode requires disabling the stick arm gesture\t");
			events::send(23963573, {events::LogLevel::Error, events::LogLevelInternal::Disabled},
				     "Yaw Airmode requires disabling the stick arm gesture");
		}
	}
}

void ManualControl::Run()
{
	if (should_exit()) {
		// The timer and the callbacks are taken away before exit_and_cleanup(), so that nothing
		// schedules this item again. After that call no member is touched.
		ScheduleClear();

		for (auto &sub : _manual_control_setpoint_subs) {
			sub.unregisterCallback();
		}

		_manual_control_switches_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	perf_begin(_loop_perf);
	perf_count(_loop_interval_perf);

	vehicle_status_s vehicle_status;

	if (_vehicle_status_sub.update(&vehicle_status)) {
		_system_id = vehicle_status.system_id;
		_rotary_wing = (vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
		_vtol = vehicle_status.is_vtol;
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		// Copying marks the update as seen. updateParams() must then come before
		// parametersUpdated(), which works with the refreshed values.
		_parameter_update_sub.copy(&update);
		updateParams();
		parametersUpdated();
	}

	const hrt_abstime now = hrt_absolute_time();
	// The current choice is checked for age before new samples are offered, so a sample from
	// another input is judged against the state as of now.
	_selector.updateValidityOfChosenInput(now);

	for (int i = 0; i < MAX_MANUAL_INPUT_COUNT; i++) {
		manual_control_setpoint_s input;

		if (_manual_control_setpoint_subs[i].update(&input)) {
			_selector.updateWithNewInputSample(now, input, i);
		}
	}

	manual_control_switches_s switches;
	// Read in every run, also without a valid setpoint. A record that arrives then is taken from
	// the subscription but not evaluated.
	const bool switches_updated = _manual_control_switches_sub.update(&switches);

	// A reference into the selector: what is written to it below stays there for the next run.
	manual_control_setpoint_s &setpoint = _selector.setpoint();

	if (setpoint.valid) {
		_published_invalid_once = false;

		// The gesture is timed by the setpoint's own timestamp, which is replaced by `now` only
		// further down.
		processStickArming(setpoint);

		// Subtracted as integers first and only then turned into seconds, since a float cannot
		// hold the full time in microseconds. A 200 ms cycle gives 0.2.
		const float dt = static_cast<float>(now - _last_time) * 1e-6f;
		setpoint.sticks_moving = sticksMoving(setpoint, dt);

		if (switches_updated) {
			// Switches count only while the RC is the pilot's input; after
			// another source the first record sets the mode slot only.
			if (setpoint.data_source == manual_control_setpoint_s::SOURCE_RC) {
				// Evaluated before the record is stored, because the evaluation compares it with
				// the one before.
				evaluateSwitches(switches);
				_previous_switches_initialized = true;
				_previous_switches = switches;

			} else {
				_previous_switches_initialized = false;
			}
		}

		setpoint.timestamp = now;
		_manual_control_setpoint_pub.publish(setpoint);
		updateCallbacks();

	} else {
		// A lost input is announced once and not in every cycle. The flag is cleared as soon as a
		// setpoint is valid again.
		if (!_published_invalid_once) {
			_published_invalid_once = true;
			_manual_control_setpoint_pub.publish(setpoint);
		}

		// Without the resets the first sample after a loss would be compared with one from before
		// it and could pass for stick movement. A gesture or button press must also be held for
		// its full time again.
		_roll_diff.reset();
		_pitch_diff.reset();
		_yaw_diff.reset();
		_throttle_diff.reset();
		_stick_arm_hysteresis.set_state_and_update(false, now);
		_stick_disarm_hysteresis.set_state_and_update(false, now);
		_button_hysteresis.set_state_and_update(false, now);
	}

	// Also set while the input is invalid, so that dt covers one cycle after a recovery and not
	// the whole gap.
	_last_time = now;
	ScheduleDelayed(CYCLE_INTERVAL_US);
	perf_end(_loop_perf);
}

// Each gesture sends one request, at the moment its hysteresis turns true, however long the sticks
// are held. With throttle at -1, roll and pitch at 0 and yaw at 0.95, arming is requested once the
// hold time is over. The timers run even when the gesture is turned off, so turning it on while
// the sticks are already held there sends nothing.
void ManualControl::processStickArming(const manual_control_setpoint_s &input)
{
	// Throttle low, roll and pitch centred, yaw fully right (arm) or left (disarm).
	const bool low_and_centred = input.throttle < -0.8f && fabsf(input.pitch) < 0.1f && fabsf(input.roll) < 0.1f;

	const bool was_arm = _stick_arm_hysteresis.get_state();
	_stick_arm_hysteresis.set_state_and_update(low_and_centred && input.yaw > 0.9f, input.timestamp);

	if (!was_arm && _stick_arm_hysteresis.get_state() && _param_man_arm_gesture.get()) {
		sendActionRequest(action_request_s::ACTION_ARM, action_request_s::SOURCE_RC_STICK_GESTURE);
	}

	const bool was_disarm = _stick_disarm_hysteresis.get_state();
	_stick_disarm_hysteresis.set_state_and_update(low_and_centred && input.yaw < -0.9f, input.timestamp);

	if (!was_disarm && _stick_disarm_hysteresis.get_state() && _param_man_arm_gesture.get()) {
		sendActionRequest(action_request_s::ACTION_DISARM, action_request_s::SOURCE_RC_STICK_GESTURE);
	}
}

bool ManualControl::sticksMoving(const manual_control_setpoint_s &input, float dt)
{
	// The parameter is in percent: 30 gives 0.3, compared with how fast each stick changes.
	const float threshold = _param_com_rc_stick_ov.get() * 0.01f;

	// Stops at the first axis over the threshold.
	return fabsf(_roll_diff.update(input.roll, dt)) > threshold
	       || fabsf(_pitch_diff.update(input.pitch, dt)) > threshold
	       || fabsf(_yaw_diff.update(input.yaw, dt)) > threshold
	       || fabsf(_throttle_diff.update(input.throttle, dt)) > threshold;
}

// Acts on changes only, by comparing with the previous record. The first record sets just the mode
// slot, so a switch that is already on when the RC takes over neither arms nor kills.
void ManualControl::evaluateSwitches(const manual_control_switches_s &switches)
{
	using S = manual_control_switches_s;
	using A = action_request_s;

	if (!_previous_switches_initialized) {
		evaluateModeSlot(switches.mode_slot);
		return;
	}

	const S &previous = _previous_switches;
	const hrt_abstime now = hrt_absolute_time();

	if (switches.mode_slot != previous.mode_slot) {
		evaluateModeSlot(switches.mode_slot);
	}

	// The arm input is a push button here: holding it for the hold time toggles arming once, and
	// it must be let go before it can do so again.
	if (_param_com_arm_swisbtn.get()) {
		const bool was_pressed = _button_hysteresis.get_state();
		_button_hysteresis.set_state_and_update(switches.arm_switch == S::SWITCH_POS_ON, now);

		if (!was_pressed && _button_hysteresis.get_state()) {
			sendActionRequest(A::ACTION_TOGGLE_ARMING, A::SOURCE_RC_BUTTON);
		}

	} else if (switches.arm_switch != previous.arm_switch) {
		// A change to a position other than on or off, such as an unmapped switch, sends nothing.
		// The other switches follow the same rule.
		if (switches.arm_switch == S::SWITCH_POS_ON) {
			sendActionRequest(A::ACTION_ARM, A::SOURCE_RC_SWITCH);

		} else if (switches.arm_switch == S::SWITCH_POS_OFF) {
			sendActionRequest(A::ACTION_DISARM, A::SOURCE_RC_SWITCH);
		}
	}

	// A mode switch turned off hands back to the mode slot.
	struct ModeSwitch {
		uint8_t position;
		uint8_t previous;
		uint8_t mode;
	};
	// Gone through in this order, so when several change in one record the request for offboard is
	// the last one sent.
	const ModeSwitch mode_switches[] = {
		{switches.return_switch, previous.return_switch, vehicle_status_s::NAVIGATION_STATE_AUTO_RTL},
		{switches.loiter_switch, previous.loiter_switch, vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER},
		{switches.offboard_switch, previous.offboard_switch, vehicle_status_s::NAVIGATION_STATE_OFFBOARD},
	};

	for (const ModeSwitch &m : mode_switches) {
		if (m.position != m.previous) {
			if (m.position == S::SWITCH_POS_ON) {
				sendActionRequest(A::ACTION_SWITCH_MODE, A::SOURCE_RC_SWITCH, m.mode);

			} else if (m.position == S::SWITCH_POS_OFF) {
				evaluateModeSlot(switches.mode_slot);
			}
		}
	}

	if (switches.kill_switch != previous.kill_switch) {
		if (switches.kill_switch == S::SWITCH_POS_ON) {
			sendActionRequest(A::ACTION_KILL, A::SOURCE_RC_SWITCH);

		} else if (switches.kill_switch == S::SWITCH_POS_OFF) {
			sendActionRequest(A::ACTION_UNKILL, A::SOURCE_RC_SWITCH);
		}
	}

	// Coming from the none position, the gear is left alone: the first known position of the
	// switch must not move it.
	if (switches.gear_switch != previous.gear_switch && previous.gear_switch != S::SWITCH_POS_NONE) {
		if (switches.gear_switch == S::SWITCH_POS_ON) {
			publishLandingGear(landing_gear_s::GEAR_UP);

		} else if (switches.gear_switch == S::SWITCH_POS_OFF) {
			publishLandingGear(landing_gear_s::GEAR_DOWN);
		}
	}

	if (switches.transition_switch != previous.transition_switch) {
		if (switches.transition_switch == S::SWITCH_POS_ON) {
			sendActionRequest(A::ACTION_VTOL_TRANSITION_TO_FIXEDWING, A::SOURCE_RC_SWITCH);

		} else if (switches.transition_switch == S::SWITCH_POS_OFF) {
			sendActionRequest(A::ACTION_VTOL_TRANSITION_TO_MULTICOPTER, A::SOURCE_RC_SWITCH);
		}
	}

	// Only turning the switch on counts; turning it off does nothing. The camera is put into the
	// matching mode before the capture command is sent, and the video switch below does the same.
	if (switches.photo_switch != previous.photo_switch && switches.photo_switch == S::SWITCH_POS_ON) {
		send_camera_mode_command(CameraMode::Image);
		send_photo_command();
	}

	if (switches.video_switch != previous.video_switch && switches.video_switch == S::SWITCH_POS_ON) {
		send_camera_mode_command(CameraMode::Video);
		send_video_command();
	}
}

// Slots count from 1, so slot 1 reads values[0]. None and numbers above MODE_SLOT_NUM have to
// return before the index is formed.
void ManualControl::evaluateModeSlot(uint8_t mode_slot)
{
	if (mode_slot == manual_control_switches_s::MODE_SLOT_NONE) {
		return;
	}

	if (mode_slot > manual_control_switches_s::MODE_SLOT_NUM) {
		TAV_WARN("mode slot overflow");
		return;
	}

	const int32_t values[manual_control_switches_s::MODE_SLOT_NUM] = {
		_param_fltmode_1.get(), _param_fltmode_2.get(), _param_fltmode_3.get(),
		_param_fltmode_4.get(), _param_fltmode_5.get(), _param_fltmode_6.get(),
	};
	// A slot whose parameter names no mode gives -1, and sendActionRequest() then sends nothing.
	sendActionRequest(action_request_s::ACTION_SWITCH_MODE, action_request_s::SOURCE_RC_MODE_SLOT,
			  mode_of_slot_value(values[mode_slot - 1]));
}

// Only the selected input wakes the module; the others are read when it runs anyway. When the
// selection moves, the old callback is removed before the new one is registered. An instance
// outside the array, such as a negative one for no selection, is never used as an index.
void ManualControl::updateCallbacks()
{
	const int instance = _selector.instance();

	if (instance != _previous_manual_control_input_instance) {
		if (_previous_manual_control_input_instance >= 0
		    && _previous_manual_control_input_instance < MAX_MANUAL_INPUT_COUNT) {
			_manual_control_setpoint_subs[_previous_manual_control_input_instance].unregisterCallback();
		}

		if (instance >= 0 && instance < MAX_MANUAL_INPUT_COUNT) {
			_manual_control_setpoint_subs[instance].registerCallback();
		}

		_previous_manual_control_input_instance = instance;
	}

	// Neither the constructor nor task_spawn() registers this callback, so switches start to wake
	// the module once a setpoint has been valid.
	_manual_control_switches_sub.registerCallback();
}

void ManualControl::sendActionRequest(uint8_t action, uint8_t source, int mode)
{
	// Has to come before the cast below, which would turn -1 into mode 255.
	if (action == action_request_s::ACTION_SWITCH_MODE && mode < 0) {
		return;
	}

	action_request_s request{};
	request.timestamp = hrt_absolute_time();
	request.action = action;
	request.source = source;
	request.mode = static_cast<uint8_t>(mode);
	_action_request_pub.publish(request);
}

void ManualControl::publishLandingGear(int8_t action)
{
	landing_gear_s gear{};
	gear.landing_gear = action;
	gear.timestamp = hrt_absolute_time();
	_landing_gear_pub.publish(gear);
}

// Fills in the target and the time in the caller's command, which needs only its number and
// parameters. The system id is the one from the last vehicle_status.
void ManualControl::publish_vehicle_command(vehicle_command_s &command)
{
	command.target_system = _system_id;
	command.target_component = CAMERA_COMPONENT;
	command.timestamp = hrt_absolute_time();
	_vehicle_command_pub.publish(command);
}

void ManualControl::send_camera_mode_command(CameraMode camera_mode)
{
	vehicle_command_s command{};
	command.command = vehicle_command_s::VEHICLE_CMD_SET_CAMERA_MODE;
	command.param2 = static_cast<float>(camera_mode);
	publish_vehicle_command(command);
}

void ManualControl::send_photo_command()
{
	vehicle_command_s command{};
	command.command = vehicle_command_s::VEHICLE_CMD_IMAGE_START_CAPTURE;
	// Asks for a single picture. The sequence number goes up with each request, so that two
	// requests can be told apart.
	command.param3 = 1.f;
	command.param4 = static_cast<float>(_image_sequence);
	_image_sequence++;
	publish_vehicle_command(command);
}

void ManualControl::send_video_command()
{
	vehicle_command_s command{};

	// Each press alternates between start and stop, going by what was sent last; the camera's own
	// state is not asked for.
	if (_video_recording) {
		command.command = vehicle_command_s::VEHICLE_CMD_VIDEO_STOP_CAPTURE;
		command.param2 = 1.f;

	} else {
		command.command = vehicle_command_s::VEHICLE_CMD_VIDEO_START_CAPTURE;
	}

	publish_vehicle_command(command);
	_video_recording = !_video_recording;
}

int ManualControl::task_spawn(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	ManualControl *instance = new ManualControl();

	if (instance == nullptr) {
		TAV_ERR("alloc failed");
		return -1;
	}

	// The instance and the task id are stored before the first run is scheduled, since that run
	// may begin at once on the work queue.
	_object.store(instance);
	_task_id = task_id_is_work_queue;
	instance->ScheduleNow();
	return 0;
}

int ManualControl::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return print_usage("unknown command");
}

int ManualControl::print_status()
{
	perf_print_counter(_loop_perf);
	perf_print_counter(_loop_interval_perf);
	return 0;
}

int ManualControl::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("manual_control", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the module");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the module");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

extern "C" int manual_control_main(int argc, char *argv[])
{
	return ManualControl::main(argc, argv);
}

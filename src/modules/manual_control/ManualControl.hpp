/*
 * Holds what one work-queue item remembers between calls of Run(): the selector's choice, the last
 * switch record, the hold timers and the filtered stick rates. The input and switch subscriptions
 * are built with `this`, so a new record on a registered one schedules Run() again. Stick
 * positions must be held before they count, while switches count by their change against the
 * record before. Requests leave only as uORB records, so nothing here waits for the commander to
 * act.
 */
#pragma once

// Manual control: picks one pilot input among the manual_control_input
// instances (RC and MAVLink), republishes it as manual_control_setpoint with
// `valid` and `sticks_moving`, and turns stick gestures and RC switch
// changes into requests: action_request for the commander, landing_gear and
// camera vehicle_commands. Runs on wq:hp_default at every chosen input and
// switch record, and at least every 200 ms.

#include "ManualControlSelector.hpp"
#include "MovingDiff.hpp"

#include <drivers/drv_hrt.h>
#include <hysteresis/hysteresis.h>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/module.h>
#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/action_request.h>
#include <uORB/topics/landing_gear.h>
#include <uORB/topics/manual_control_setpoint.h>
#include <uORB/topics/manual_control_switches.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_status.h>

#include <stdint.h>

class ManualControl : public ModuleBase<ManualControl>, public ModuleParams, public tav::ScheduledWorkItem
{
public:
	ManualControl();
	~ManualControl() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;
	void request_stop() override;

	// Sizes the subscription array below, whose initialiser names instances 0 to 2 by hand: a
	// smaller value doesn't compile, and a larger one needs a further entry with the next instance
	// number.
	static constexpr int MAX_MANUAL_INPUT_COUNT{3};

	// Navigation state of a COM_FLTMODEn value, -1 for none.
	static int mode_of_slot_value(int32_t value);

	// The values go out as param2 of VEHICLE_CMD_SET_CAMERA_MODE, so they must not be renumbered.
	enum class CameraMode : uint8_t {
		Image = 0,
		Video = 1,
	};

private:
	void Run() override;
	// Applies fresh parameters: hold times, source rule, conflicting settings.
	void parametersUpdated();

	// One hold gives one request: the sticks have to leave the gesture and be held again for
	// another.
	void processStickArming(const manual_control_setpoint_s &input);
	// `dt` is in seconds, as MovingDiff divides by it; an interval of about zero yields NaN
	// instead of a rate.
	bool sticksMoving(const manual_control_setpoint_s &input, float dt);
	// The first record has nothing to be compared with, so only its mode slot is acted on; an arm
	// or kill switch that is already on at start requests nothing.
	void evaluateSwitches(const manual_control_switches_s &switches);
	// Slot n selects COM_FLTMODEn, so slot 1 with COM_FLTMODE1 = 2 requests mode 2. Slot 0, or a
	// slot whose value has no mode, requests nothing.
	void evaluateModeSlot(uint8_t mode_slot);
	void updateCallbacks();

	void sendActionRequest(uint8_t action, uint8_t source, int mode = 0);
	void publishLandingGear(int8_t action);
	void send_camera_mode_command(CameraMode camera_mode);
	void send_photo_command();
	void send_video_command();
	void publish_vehicle_command(vehicle_command_s &command);

	uORB::Publication<action_request_s, 1> _action_request_pub{ORB_ID(action_request)};
	uORB::Publication<landing_gear_s, 1> _landing_gear_pub{ORB_ID(landing_gear)};
	uORB::Publication<manual_control_setpoint_s> _manual_control_setpoint_pub{ORB_ID(manual_control_setpoint)};
	uORB::Publication<vehicle_command_s> _vehicle_command_pub{ORB_ID(vehicle_command)};

	// The interval is in microseconds, so a parameter change may take up to 1 s to be applied.
	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	uORB::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	// -1 matches what the selector returns while no input is chosen.
	int _previous_manual_control_input_instance{-1};
	uORB::SubscriptionCallbackWorkItem _manual_control_setpoint_subs[MAX_MANUAL_INPUT_COUNT] {
		{this, ORB_ID(manual_control_input), 0},
		{this, ORB_ID(manual_control_input), 1},
		{this, ORB_ID(manual_control_input), 2},
	};
	uORB::SubscriptionCallbackWorkItem _manual_control_switches_sub{this, ORB_ID(manual_control_switches)};

	systemlib::Hysteresis _stick_arm_hysteresis{false};
	systemlib::Hysteresis _stick_disarm_hysteresis{false};
	systemlib::Hysteresis _button_hysteresis{false};

	ManualControlSelector _selector;
	// Keeps the loss of the input down to a single invalid setpoint instead of one in every cycle.
	bool _published_invalid_once{false};

	// Each axis needs its own object, because the filter state and the last value live in it.
	MovingDiff _roll_diff;
	MovingDiff _pitch_diff;
	MovingDiff _yaw_diff;
	MovingDiff _throttle_diff;

	manual_control_switches_s _previous_switches{};
	// Tells a real previous record from the zeroed one above.
	bool _previous_switches_initialized{false};

	hrt_abstime _last_time{0};

	perf_counter_t _loop_perf{perf_alloc(PC_ELAPSED, "manual_control: cycle")};
	perf_counter_t _loop_interval_perf{perf_alloc(PC_INTERVAL, "manual_control: interval")};

	orb_advert_t _mavlink_log_pub{nullptr};

	DEFINE_PARAMETERS(
		(ParamInt<tav::params::COM_RC_IN_MODE>) _param_com_rc_in_mode,
		(ParamFloat<tav::params::COM_RC_LOSS_T>) _param_com_rc_loss_t,
		(ParamFloat<tav::params::COM_RC_STICK_OV>) _param_com_rc_stick_ov,
		(ParamBool<tav::params::MAN_ARM_GESTURE>) _param_man_arm_gesture,
		(ParamInt<tav::params::COM_RC_ARM_HYST>) _param_com_rc_arm_hyst,
		(ParamBool<tav::params::COM_ARM_SWISBTN>) _param_com_arm_swisbtn,
		(ParamInt<tav::params::COM_FLTMODE1>) _param_fltmode_1,
		(ParamInt<tav::params::COM_FLTMODE2>) _param_fltmode_2,
		(ParamInt<tav::params::COM_FLTMODE3>) _param_fltmode_3,
		(ParamInt<tav::params::COM_FLTMODE4>) _param_fltmode_4,
		(ParamInt<tav::params::COM_FLTMODE5>) _param_fltmode_5,
		(ParamInt<tav::params::COM_FLTMODE6>) _param_fltmode_6
	)

	uint32_t _image_sequence{0};
	// Decides whether the next press of the video switch starts or stops the capture.
	bool _video_recording{false};
	// Target of the camera commands; 1 until a vehicle_status record brings another id.
	uint8_t _system_id{1};
	bool _rotary_wing{false};
	bool _vtol{false};
};

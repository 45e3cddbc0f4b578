/*
 * Ties the parts that decide on arming and modes to one shared vehicle_status_s, which the health
 * checks, the mode intention and the arm authorization are handed by reference or pointer. Member
 * order is therefore part of the design: members are built in the order declared and destroyed in
 * reverse, so each part comes after the records it is given. Command handling, failsafe choice,
 * home position and feedback are reached through atomic pointers, which start at built-in objects
 * and can be swapped while the task runs.
 */
#pragma once
// The module that owns the vehicle's state: arming, the user-intended and
// the effective navigation state, link and land bookkeeping, and the
// records every controller, output driver and link reads (vehicle_status,
// actuator_armed, vehicle_control_mode). It runs one cycle every 10 ms on
// its own task, or at once when a command is waiting.
#include "HealthAndArmingChecks/HealthAndArmingChecks.hpp"
#include "HealthAndArmingChecks/checks/checkList.hpp"
#include "HomePosition.hpp"
#include "arm_authorization.hpp"
#include "UserModeIntention.hpp"
#include "arm_state_machine.hpp"
#include "commander_commands.hpp"
#include "commander_interfaces.hpp"
#include "failsafe/failsafe.hpp"
#include "feedback.hpp"
#include "worker_thread.hpp"

#include <hysteresis/hysteresis.h>
#include <parameters/module_params.h>
#include <perf/perf_counter.h>
#include <tav_platform_common/atomic.h>
#include <tav_platform_common/module.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionData.hpp>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/action_request.h>
#include <uORB/topics/actuator_armed.h>
#include <uORB/topics/actuator_test.h>
#include <uORB/topics/cpuload.h>
#include <uORB/topics/iridiumsbd_status.h>
#include <uORB/topics/led_control.h>
#include <uORB/topics/tune_control.h>
#include <uORB/topics/manual_control_setpoint.h>
#include <uORB/topics/mission_result.h>
#include <uORB/topics/offboard_control_mode.h>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/system_power.h>
#include <uORB/topics/telemetry_status.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_command_ack.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_status.h>
#include <uORB/topics/vtol_vehicle_status.h>

using arm_disarm_reason_t = events::tav::enums::arm_disarm_reason_t;

// Vehicle kinds by MAVLink vehicle type.
namespace vehicle_kind
{
bool isMultirotor(uint8_t mav_type);
bool isRotaryWing(uint8_t mav_type);
bool isVtol(uint8_t mav_type);
bool isVtolTailsitter(uint8_t mav_type);
bool isFixedWing(uint8_t mav_type);
bool isGroundVehicle(uint8_t mav_type);
} // namespace vehicle_kind

class Commander : public ModuleBase<Commander>, public ModuleParams
{
public:
	static constexpr int TASK_PRIORITY = 140;
	static constexpr int TASK_STACK = 3250;
	// hrt_abstime counts microseconds, so this is 10 ms. With no command to cut a wait short,
	// STATUS_INTERVAL spans 50 cycles and CHECKS_INTERVAL 10.
	static constexpr hrt_abstime CYCLE_INTERVAL = 10000;
	static constexpr hrt_abstime STATUS_INTERVAL = 500000;
	static constexpr hrt_abstime CHECKS_INTERVAL = 100000;

	explicit Commander(bool hil = false);
	~Commander() override;

	static int task_spawn(int argc, char *argv[]);
	static Commander *instantiate(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;
	void run() override;

	// One cycle of the loop, without the wait that follows it.
	void cycle();
	// A vehicle_command or action_request is waiting.
	bool commandWaiting();

	// Through the arming state machine: 1 changed, 0 already so, -1 denied.
	int8_t arm(arm_disarm_reason_t calling_reason, bool run_preflight_checks = true);
	// Uses the same three results as arm(). Compare the result with 0 instead of testing it as a
	// bool, because -1 for a denial also converts to true.
	int8_t disarm(arm_disarm_reason_t calling_reason, bool forced = false);
	// Asks the state machine itself, whereas Context::isArmed() in the checks reads arming_state
	// from _vehicle_status. The two agree only while that field mirrors the state machine.
	bool isArmed() const { return _arm_state_machine.isArmed(); }

	// A reference to the live record, not a snapshot: it changes as the commander works, so a
	// caller that needs consistent values has to take a copy.
	const vehicle_status_s &vehicleStatus() const { return _vehicle_status; }

	// Collaborators; each may be installed at any time, from any task.
	void setCommandHandler(CommandHandler *handler) { _command_handler.store(handler); }
	// Returns the built-in handler even while another one is installed, so that it can be put back
	// or called from the replacement.
	CommandHandler *ownCommandHandler() { return &_commands_instance; }
	// Like the other setters, this stores a bare pointer and takes no ownership. The atomic
	// protects the pointer, not the object: whoever loaded the old pointer before the store may
	// still be using that object, so it must outlive the swap.
	void setFailsafe(FailsafeSelection *failsafe) { _failsafe.store(failsafe); }
	void setHomePosition(HomeKeeping *home) { _home_position.store(home); }
	void setStatusFeedback(StatusFeedback *feedback) { _feedback.store(feedback); }

	// "Switching to %s is currently not available", at most once a second.
	void printRejectMode(uint8_t nav_state);

private:
	// The commander's own command handling works on its state.
	friend class CommanderCommands;

	void updateParameters();
	void workerThreadFinished();
	void updateVehicleType();

	void systemPowerUpdate();
	void landDetectorUpdate();
	void vtolStatusUpdate();
	void autoDisarm(hrt_abstime now);
	void missionResultCheck();
	void manualControlCheck();
	void offboardControlCheck();
	void dataLinkCheck(hrt_abstime now);
	// A heartbeat of a link peer: a lost peer is back.
	void heartbeatSeen(bool &lost, hrt_abstime &last_heartbeat, hrt_abstime heartbeat, const char *regained_text,
			   uint32_t regained_event);
	bool handleModeIntentionAndFailsafe(hrt_abstime now);
	void handleCommands();
	void armingEdges(hrt_abstime now);
	bool getPrearmState(hrt_abstime now) const;
	void publish(hrt_abstime now);
	void sendParachuteCommand();
	void message(StatusFeedback::Message m);
	void updateTunes(StatusFeedback &feedback);
	void controlStatusLeds(StatusFeedback &feedback, hrt_abstime now, bool changed);

	// Stays ahead of the members below that keep a reference or pointer to it; moving it down
	// would hand them a record that is not yet constructed.
	vehicle_status_s _vehicle_status{};
	ArmStateMachine _arm_state_machine;
	// Passing this makes the checks a parameter child of the commander, so a parameter update here
	// reaches them and is forwarded to each registered check.
	HealthAndArmingChecks _health_and_arming_checks{this, _vehicle_status};
	// Its addTo() puts the addresses of the checks into the list of _health_and_arming_checks.
	// Until that is done a run has nothing to clear a mode bit, and every mode with a group would
	// count as allowed. Being declared later, this member is destroyed first, so no run may start
	// during destruction.
	CheckList _checks;
	UserModeIntention _user_mode_intention{this, _vehicle_status, _health_and_arming_checks};
	// Bound to the flags inside _health_and_arming_checks, so it shows each change without a copy.
	// It has to follow that member, and HomePosition below needs it already bound.
	const failsafe_flags_s &_failsafe_flags{_health_and_arming_checks.failsafeFlags()};

	// The board's own collaborators, installed from the start; tests may
	// install others.
	Failsafe _failsafe_instance{this};
	HomePosition _home_position_instance{_failsafe_flags};
	feedback::BoardFeedback _board_feedback;

	CommanderCommands _commands_instance;
	WorkerThread _worker_thread;

	// The four pointers start at the built-in objects, so they are usable before anyone installs a
	// replacement.
	tav::atomic<CommandHandler *> _command_handler{&_commands_instance};
	tav::atomic<FailsafeSelection *> _failsafe{&_failsafe_instance};
	tav::atomic<HomeKeeping *> _home_position{&_home_position_instance};
	tav::atomic<StatusFeedback *> _feedback{&_board_feedback};
	// Null at first, while _feedback starts at &_board_feedback, so the two differ until this one
	// is set.
	StatusFeedback *_last_feedback{nullptr};
	FailsafeSelection::Action _selected_action{FailsafeSelection::Action::None};

	// A hysteresis changes its output only after the requested state has held for the configured
	// time, which keeps short flickers of the input from getting through. Both start as false.
	systemlib::Hysteresis _auto_disarm_landed{false};
	systemlib::Hysteresis _auto_disarm_killed{false};

	hrt_abstime _datalink_last_heartbeat_open_drone_id_system{0};
	hrt_abstime _datalink_last_heartbeat_avoidance_system{0};
	hrt_abstime _datalink_last_heartbeat_gcs{0};
	hrt_abstime _datalink_last_heartbeat_onboard_controller{0};
	hrt_abstime _datalink_last_heartbeat_parachute_system{0};
	hrt_abstime _high_latency_datalink_heartbeat{0};
	hrt_abstime _high_latency_datalink_lost{0};
	hrt_abstime _boot_timestamp{0};
	hrt_abstime _last_disarmed_timestamp{0};
	hrt_abstime _last_health_and_arming_check{0};
	hrt_abstime _last_status_publication{0};
	hrt_abstime _overload_start{0};
	hrt_abstime _led_overload_toggle{0};
	hrt_abstime _last_print_mode_reject_time{0};

	uint8_t _battery_warning{0};

	bool _failsafe_user_override_request{false};
	bool _flight_termination_triggered{false};
	bool _lockdown_triggered{false};
	// An arm attempt waits for the authorizer's answer.
	bool _arm_awaiting_authorization{false};
	arm_disarm_reason_t _awaiting_arm_reason{arm_disarm_reason_t::transition_to_standby};
	// Starts as lost, like the parachute flag and unlike the avoidance and onboard controller
	// flags, so this peer counts as missing until its first heartbeat.
	bool _open_drone_id_system_lost{true};
	bool _avoidance_system_lost{false};
	bool _onboard_controller_lost{false};
	bool _parachute_system_lost{true};
	bool _mode_switch_mapped{false};
	bool _is_throttle_above_center{false};
	bool _is_throttle_low{false};
	bool _was_armed{false};
	bool _have_taken_off_since_arming{false};
	// Starts true so that the status counts as changed before anything has been published.
	bool _status_changed{true};
	bool _last_overload{false};
	bool _arm_tune_played{false};
	bool _board_led_on{false};
	bool _mission_available{false};

	vehicle_land_detected_s _vehicle_land_detected{};
	actuator_armed_s _actuator_armed{};
	vehicle_control_mode_s _vehicle_control_mode{};
	vtol_vehicle_status_s _vtol_vehicle_status{};
	mission_result_s _mission_result{};

	uORB::Subscription _action_request_sub{ORB_ID(action_request)};
	uORB::Subscription _cpuload_sub{ORB_ID(cpuload)};
	uORB::Subscription _iridiumsbd_status_sub{ORB_ID(iridiumsbd_status)};
	uORB::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	uORB::Subscription _system_power_sub{ORB_ID(system_power)};
	uORB::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};
	uORB::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	uORB::Subscription _vtol_vehicle_status_sub{ORB_ID(vtol_vehicle_status)};
	uORB::Subscription _mission_result_sub{ORB_ID(mission_result)};
	// Lets an update through at most once per 1000000 microseconds. A burst of parameter changes
	// is then handled together, at the price of up to a second's delay.
	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	// Covers the instances of the topic, since each telemetry link may publish its own; a plain
	// Subscription would follow just one of them.
	uORB::SubscriptionMultiArray<telemetry_status_s> _telemetry_status_subs{ORB_ID::telemetry_status};
	// SubscriptionData keeps the last message it copied, so its content and timestamp can still be
	// examined in a cycle that brings no new one.
	uORB::SubscriptionData<offboard_control_mode_s> _offboard_control_mode_sub{ORB_ID(offboard_control_mode)};

	// The second template argument is the queue length. State records use 1 because only the
	// newest value matters; commands, acknowledgements and actuator tests use longer queues so
	// that messages sent in quick succession do not overwrite each other.
	uORB::Publication<actuator_armed_s, 1> _actuator_armed_pub{ORB_ID(actuator_armed)};
	uORB::Publication<vehicle_command_ack_s, vehicle_command_ack_s::ORB_QUEUE_LENGTH> _vehicle_command_ack_pub{ORB_ID(vehicle_command_ack)};
	uORB::Publication<actuator_test_s, actuator_test_s::ORB_QUEUE_LENGTH> _actuator_test_pub{ORB_ID(actuator_test)};
	uORB::Publication<vehicle_command_s, 8> _vehicle_command_pub{ORB_ID(vehicle_command)};
	uORB::Publication<vehicle_control_mode_s, 1> _vehicle_control_mode_pub{ORB_ID(vehicle_control_mode)};
	uORB::Publication<vehicle_status_s, 1> _vehicle_status_pub{ORB_ID(vehicle_status)};

	orb_advert_t _mavlink_log_pub{nullptr};
	// Takes addresses instead of values, so it sees a log publisher advertised later and a system
	// id that is set after construction.
	ArmAuthorization _arm_authorization{&_mavlink_log_pub, &_vehicle_status.system_id};

	perf_counter_t _loop_perf{perf_alloc(PC_ELAPSED, "commander: cycle")};
	perf_counter_t _preflight_check_perf{perf_alloc(PC_ELAPSED, "commander: preflight check")};

	// Plain handles that are not bound through DEFINE_PARAMETERS, so updateParams() does not
	// refresh their values. Each has to be looked up and read explicitly, and is PARAM_INVALID
	// until then.
	param_t _param_mav_comp_id{PARAM_INVALID};
	param_t _param_mav_sys_id{PARAM_INVALID};
	param_t _param_mav_type{PARAM_INVALID};
	param_t _param_rc_map_fltmode{PARAM_INVALID};
	param_t _param_flight_uuid{PARAM_INVALID};

	// These members cache their values: get() returns what the last updateParams() loaded, not a
	// change stored since.
	DEFINE_PARAMETERS(
		(ParamBool<tav::params::COM_ARM_AUTH_REQ>) _param_com_arm_auth_req,
		(ParamFloat<tav::params::COM_DISARM_LAND>) _param_com_disarm_land,
		(ParamFloat<tav::params::COM_DISARM_PRFLT>) _param_com_disarm_prflt,
		(ParamInt<tav::params::COM_DL_LOSS_T>) _param_com_dl_loss_t,
		(ParamInt<tav::params::COM_HLDL_LOSS_T>) _param_com_hldl_loss_t,
		(ParamInt<tav::params::COM_HLDL_REG_T>) _param_com_hldl_reg_t,
		(ParamBool<tav::params::COM_HOME_EN>) _param_com_home_en,
		(ParamBool<tav::params::COM_HOME_IN_AIR>) _param_com_home_in_air,
		(ParamFloat<tav::params::COM_KILL_DISARM>) _param_com_kill_disarm,
		(ParamFloat<tav::params::COM_CPU_MAX>) _param_com_cpu_max,
		(ParamBool<tav::params::COM_MOT_TEST_EN>) _param_com_mot_test_en,
		(ParamBool<tav::params::COM_OBS_AVOID>) _param_com_obs_avoid,
		(ParamFloat<tav::params::COM_OBC_LOSS_T>) _param_com_obc_loss_t,
		(ParamInt<tav::params::COM_PREARM_MODE>) _param_com_prearm_mode,
		(ParamInt<tav::params::COM_RC_OVERRIDE>) _param_com_rc_override,
		(ParamInt<tav::params::COM_TAKEOFF_ACT>) _param_com_takeoff_act
	)
};

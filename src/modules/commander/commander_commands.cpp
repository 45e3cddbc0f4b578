/*
 * Carries out one record per call: handleCommand filters by address, dispatches on the command
 * number to a static helper and publishes the ack for whatever code the helper returns, while
 * handleAction serves pilot requests and answers nobody. The helpers keep no state of their own;
 * they read and change the Commander's members, such as the mode intention, the arm state machine
 * and the actuator_armed flags. NO_ANSWER travels the same return path as a result and suppresses
 * the ack, either because another module replies or because the helper has already done so. Long
 * work goes to the worker thread, which takes a new request only while the vehicle is disarmed and
 * no earlier one is running.
 */
#include "commander_commands.hpp"

#include "Commander.hpp"
#include "mode_util.hpp"

#include <math.h>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/shutdown.h>
#include <uORB/topics/actuator_test.h>

using events::LogLevel;
using events::LogLevelInternal;
using vs = vehicle_status_s;
using vc = vehicle_command_s;
using ack = vehicle_command_ack_s;
using Request = WorkerThread::Request;

namespace
{

constexpr events::LogLevels info_levels{LogLevel::Info, LogLevelInternal::Info};
constexpr uint32_t VEHICLE_CMD_CONTROL_HIGH_LATENCY = 2600;
constexpr uint32_t VEHICLE_CMD_FIXED_MAG_CAL_YAW = 42006;
constexpr uint8_t GCS_COMPONENT = 190;
// 0.4 s. handleCommand publishes the ack after rebootShutdown returns, so the restart has to lag
// the request or the sender might never see the answer.
constexpr uint32_t REBOOT_DELAY_US = 400000;

// Base mode bits of the set-mode command.
constexpr uint8_t MODE_FLAG_CUSTOM = 1 << 0;
constexpr uint8_t MODE_FLAG_AUTO = 1 << 2;
constexpr uint8_t MODE_FLAG_GUIDED = 1 << 3;
constexpr uint8_t MODE_FLAG_STABILIZE = 1 << 4;
constexpr uint8_t MODE_FLAG_MANUAL_INPUT = 1 << 6;

// A parameter rounded to an integer; false when it is not finite or beyond int32.
bool roundedInt(double value, int32_t &out)
{
	// The range test comes before the conversion because lround has no defined result for a value
	// that does not fit. Both int32 limits pass, while 2147483647.5 is refused; out stays
	// untouched on failure.
	if (!isfinite(value) || value > 2147483647.0 || value < -2147483648.0) {
		return false;
	}

	// lround takes halves away from zero, so 0.5 gives 1 and -0.5 gives -1.
	out = static_cast<int32_t>(lround(value));
	return true;
}

// Reads a command parameter that may be absent: NaN, infinity and values beyond int32 give the
// fallback. Callers pick a fallback that selects nothing, such as -1 where 0 is itself a valid
// choice.
int32_t roundedOr(float value, int32_t fallback)
{
	int32_t out = fallback;
	return roundedInt(static_cast<double>(value), out) ? out : fallback;
}

// Output functions a channel can carry out.
bool isOutputFunction(int32_t f)
{
	// Zero lies outside every range, and handleCommandActuatorTest relies on that to refuse a
	// number it could not map.
	return (f >= 1 && f <= 2) || (f >= 101 && f <= 112) || (f >= 201 && f <= 208) || (f >= 301 && f <= 306)
	       || (f >= 400 && f <= 412) || (f >= 420 && f <= 422) || f == 430 || f == 440;
}

arm_disarm_reason_t commandReason(const vehicle_command_s &cmd)
{
	return cmd.from_external ? arm_disarm_reason_t::command_external : arm_disarm_reason_t::command_internal;
}

} // namespace

void CommanderCommands::answerCommand(Commander &c, const vehicle_command_s &cmd, uint8_t result)
{
	// A range test on the numeric order of the codes: with the MAVLink values 1 to 4 it covers
	// temporarily rejected, denied, unsupported and failed, and leaves out accepted (0).
	if (result >= ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED && result <= ack::VEHICLE_CMD_RESULT_FAILED) {
		c.message(StatusFeedback::Message::Negative);
	}

	vehicle_command_ack_s a{};
	a.command = cmd.command;
	a.result = result;
	// The answer goes back to the sender, so the command's source becomes the ack's target.
	a.target_system = cmd.source_system;
	a.target_component = cmd.source_component;
	a.timestamp = hrt_absolute_time();
	c._vehicle_command_ack_pub.publish(a);
}

bool CommanderCommands::otherModulesCommand(uint32_t command)
{
	// Commands left unanswered here, so that the sender does not get UNSUPPORTED from the
	// commander next to the real reply. A command that is neither in this list nor a case in
	// handleCommand is answered UNSUPPORTED, so one newly taken up by another module has to be
	// added.
	static constexpr uint32_t others[] = {
		0, 1, 2, 80, 93, 178, 187, 189, 191, 195, 196, 197, 201, 203, 204, 205, 206, 211, 214, 220, 242, 243, 260,
		311, 420, 500, 512, 530, 531, 532, 1000, 1001, 2003, 2510, 2511, 3000, 30001, 30002, 42600, 100000,
	};

	for (uint32_t other : others) {
		if (other == command) {
			return true;
		}
	}

	return false;
}

bool CommanderCommands::workerBlocked(const Commander &c)
{
	// Tested besides isArmed because a vehicle on its way down is not armed, yet must not begin
	// new storage or calibration work.
	const uint8_t state = c._arm_state_machine.getArmState();
	return c.isArmed() || state == vs::ARMING_STATE_SHUTDOWN || c._worker_thread.isBusy();
}

int CommanderCommands::changeMode(Commander &c, uint8_t nav_state, const char *success_text, uint32_t success_event)
{
	// Nothing is announced before the intention accepts the change, so the success text never
	// appears for a refused mode. The refusal is reported by printRejectMode and by the negative
	// tune of the ack.
	if (!c._user_mode_intention.change(nav_state, false, false)) {
		c.printRejectMode(nav_state);
		return ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;
	}

	if (success_text != nullptr) {
		// The text is passed as an argument and not as the format, so a percent sign in it would
		// be printed as it stands.
		mavlink_log_info(&c._mavlink_log_pub, "%s", success_text);
		events::send(success_event, info_levels, success_text);
	}

	return ack::VEHICLE_CMD_RESULT_ACCEPTED;
}

bool CommanderCommands::handleCommand(Commander &c, const vehicle_command_s &cmd)
{
	const vehicle_status_s &st = c._vehicle_status;

	// Zero in either target field is a broadcast and matches. The return value tells whether the
	// command was addressed here: an addressed command returns true even when it is refused or
	// left unanswered.
	if ((cmd.target_system != 0 && cmd.target_system != st.system_id)
	    || (cmd.target_component != 0 && cmd.target_component != st.component_id)) {
		return false;
	}

	// An int and not the ack's uint8_t, so that NO_ANSWER (-1) stays distinct from every result
	// code until the test at the end.
	int result = ack::VEHICLE_CMD_RESULT_UNSUPPORTED;

	switch (cmd.command) {
	case vc::VEHICLE_CMD_NAV_RETURN_TO_LAUNCH:
		result = changeMode(c, vs::NAVIGATION_STATE_AUTO_RTL, "Returning to launch\t", 20262116);
		break;

	case vc::VEHICLE_CMD_NAV_LAND:
		result = changeMode(c, vs::NAVIGATION_STATE_AUTO_LAND, "Landing at current position\t", 20099806);
		break;

	case vc::VEHICLE_CMD_NAV_TAKEOFF: result = changeMode(c, vs::NAVIGATION_STATE_AUTO_TAKEOFF); break;

	case vc::VEHICLE_CMD_NAV_PRECLAND:
		result = changeMode(c, vs::NAVIGATION_STATE_AUTO_PRECLAND, "Precision landing\t", 25087420);
		break;

	case vc::VEHICLE_CMD_DO_ORBIT: {
			const uint8_t target = st.vehicle_type == vs::VEHICLE_TYPE_FIXED_WING ? vs::NAVIGATION_STATE_AUTO_LOITER
					       : vs::NAVIGATION_STATE_ORBIT;

			// The transition test comes first, so during a transition the intended mode is not
			// touched. A fixed wing is sent to loiter in place of the orbit state.
			if (st.in_transition_mode || !c._user_mode_intention.change(target, false, false)) {
				mavlink_log_critical(&c._mavlink_log_pub, "Orbit command rejected");
				result = ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;

			} else {
				result = ack::VEHICLE_CMD_RESULT_ACCEPTED;
			}

			break;
		}

	case vc::VEHICLE_CMD_NAV_VTOL_TAKEOFF: result = changeMode(c, vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF); break;

	case vc::VEHICLE_CMD_DO_SET_MODE: result = setMode(c, cmd); break;

	case vc::VEHICLE_CMD_DO_SET_HOME: result = setHome(c, cmd); break;

	case vc::VEHICLE_CMD_DO_FLIGHTTERMINATION: result = flightTermination(c, cmd); break;

	// Just the mode is changed here; the command's altitude is not read.
	case vc::VEHICLE_CMD_DO_CHANGE_ALTITUDE: result = changeMode(c, vs::NAVIGATION_STATE_AUTO_LOITER); break;

	case vc::VEHICLE_CMD_DO_REPOSITION: {
			int32_t change = 0;
			// Truncated before rounding, so 1.9 counts as 1 but 0.6 counts as 0 and does not
			// switch the mode. NaN fails roundedInt and is answered UNSUPPORTED.
			result = roundedInt(static_cast<double>(truncf(cmd.param2)), change) && change == 1
				 ? changeMode(c, vs::NAVIGATION_STATE_AUTO_LOITER) : ack::VEHICLE_CMD_RESULT_UNSUPPORTED;
			break;
		}

	case vc::VEHICLE_CMD_PREFLIGHT_CALIBRATION: result = calibration(c, cmd); break;

	case vc::VEHICLE_CMD_PREFLIGHT_STORAGE: result = storage(c, cmd); break;

	case vc::VEHICLE_CMD_PREFLIGHT_REBOOT_SHUTDOWN: result = rebootShutdown(c, cmd); break;

	case vc::VEHICLE_CMD_MISSION_START: result = missionStart(c, cmd); break;

	case vc::VEHICLE_CMD_ACTUATOR_TEST: {
			const uint8_t r = handleCommandActuatorTest(c, cmd);
			// A test for a function that is not ours stays unanswered, whereas DENIED and ACCEPTED
			// are sent.
			result = r == ack::VEHICLE_CMD_RESULT_UNSUPPORTED ? NO_ANSWER : r;
			break;
		}

	case vc::VEHICLE_CMD_COMPONENT_ARM_DISARM: result = armDisarm(c, cmd); break;

	case vc::VEHICLE_CMD_RUN_PREARM_CHECKS:
		// ACCEPTED means that the checks ran, not that they passed; their outcome is in the
		// report, which the argument forces out.
		c._health_and_arming_checks.update(true);
		result = ack::VEHICLE_CMD_RESULT_ACCEPTED;
		break;

	case VEHICLE_CMD_CONTROL_HIGH_LATENCY:
		// Zero means that no heartbeat has been recorded from such a link. With one present the
		// command is left to another module to answer.
		if (c._high_latency_datalink_heartbeat == 0) {
			mavlink_log_critical(&c._mavlink_log_pub, "Control high latency failed! Telemetry unavailable\t");
			events::send(33368711, {LogLevel::Critical, LogLevelInternal::Info},
				     "Control high latency failed! Telemetry unavailable");
			result = ack::VEHICLE_CMD_RESULT_FAILED;

		} else {
			result = NO_ANSWER;
		}

		break;

	case VEHICLE_CMD_FIXED_MAG_CAL_YAW: result = magCalibrationYaw(c, cmd); break;

	default:
		result = otherModulesCommand(cmd.command) ? NO_ANSWER : ack::VEHICLE_CMD_RESULT_UNSUPPORTED;
		break;
	}

	if (result != NO_ANSWER) {
		answerCommand(c, cmd, static_cast<uint8_t>(result));
	}

	return true;
}

int CommanderCommands::setMode(Commander &c, const vehicle_command_s &cmd)
{
	// A missing param1 becomes 0, which has no mode bit set and ends in DENIED. The bits are
	// tested in order of precedence: custom, then auto, then manual input.
	const uint8_t base_mode = static_cast<uint8_t>(roundedOr(cmd.param1, 0));
	uint8_t state = 0;

	if (base_mode & MODE_FLAG_CUSTOM) {
		const uint8_t main_mode = static_cast<uint8_t>(roundedOr(cmd.param2, 0));
		const uint8_t sub_mode = static_cast<uint8_t>(roundedOr(cmd.param3, 0));

		if (!mode_util::navStateFromCustomMode(main_mode, sub_mode, state)) {
			// Main mode 4 with an unknown sub mode gets a message and a temporary rejection,
			// unlike other unknown main modes. In both cases the function returns before the
			// intention is touched.
			if (main_mode == 4) {
				mavlink_log_critical(&c._mavlink_log_pub, "Unsupported auto mode\t");
				events::send(19869445, {LogLevel::Error, LogLevelInternal::Error}, "Unsupported auto mode");
				return ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;
			}

			// A main mode this vehicle does not have changes nothing.
			return ack::VEHICLE_CMD_RESULT_UNSUPPORTED;
		}

	} else if (base_mode & MODE_FLAG_AUTO) {
		state = vs::NAVIGATION_STATE_AUTO_MISSION;

	} else if (base_mode & MODE_FLAG_MANUAL_INPUT) {
		// Guided is tested before stabilize: 64 + 16 + 8 = 88 gives position control, 64 + 16 = 80
		// gives stabilized, and 64 alone gives manual.
		state = (base_mode & MODE_FLAG_GUIDED) ? vs::NAVIGATION_STATE_POSCTL
			: (base_mode & MODE_FLAG_STABILIZE) ? vs::NAVIGATION_STATE_STAB : vs::NAVIGATION_STATE_MANUAL;

	} else {
		// No bit that names a mode: nothing to change to.
		return ack::VEHICLE_CMD_RESULT_DENIED;
	}

	if (c._user_mode_intention.change(state, false, false)) {
		return ack::VEHICLE_CMD_RESULT_ACCEPTED;
	}

	// The refused mode is reported to the user when a ground station asked for it; other senders
	// learn of it from the ack alone.
	if (cmd.from_external && cmd.source_component == GCS_COMPONENT) {
		c.printRejectMode(state);
	}

	return ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;
}

int CommanderCommands::setHome(Commander &c, const vehicle_command_s &cmd)
{
	if (!c._param_com_home_en.get()) {
		return ack::VEHICLE_CMD_RESULT_DENIED;
	}

	if (cmd.param1 > 0.5f) {
		// Loaded once into a local, so that the null test and the call work on the same object
		// even if the collaborator is replaced or removed.
		HomeKeeping *home = c._home_position.load();
		return home != nullptr && home->setHomePosition(true) ? ack::VEHICLE_CMD_RESULT_ACCEPTED
		       : ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;
	}

	// Latitude, longitude and altitude are needed together; one missing value denies the command
	// and leaves home as it was.
	if (!isfinite(cmd.param5) || !isfinite(cmd.param6) || !isfinite(cmd.param7)) {
		return ack::VEHICLE_CMD_RESULT_DENIED;
	}

	// NaN stays in place when param4 is not given and tells setManually that there is no heading.
	float yaw = NAN;

	if (isfinite(cmd.param4)) {
		constexpr float two_pi = 2.f * static_cast<float>(M_PI);
		// fmodf keeps the sign of its input, hence the correction below: -90 degrees becomes -pi/2
		// and then 3pi/2, while 450 degrees becomes pi/2.
		yaw = fmodf(cmd.param4 * static_cast<float>(M_PI) / 180.f, two_pi);

		if (yaw < 0.f) { yaw += two_pi; }
	}

	return c._home_position_instance.setManually(cmd.param5, cmd.param6, cmd.param7, yaw)
	       ? ack::VEHICLE_CMD_RESULT_ACCEPTED : ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;
}

int CommanderCommands::flightTermination(Commander &c, const vehicle_command_s &cmd)
{
	if (cmd.param1 > 1.5f) {
		// The triggered flag makes a repeated command silent: it is still accepted, but the
		// warning is not sent again.
		if (!c._lockdown_triggered) {
			c._actuator_armed.lockdown = true;
			c._lockdown_triggered = true;
			mavlink_log_warning(&c._mavlink_log_pub, "forcing lockdown (motors off)");
		}

	} else if (cmd.param1 > 0.5f) {
		// The same latch as for lockdown, here also keeping the parachute command from being sent
		// again on each repeat.
		if (!c._flight_termination_triggered) {
			c._actuator_armed.force_failsafe = true;
			c._flight_termination_triggered = true;
			mavlink_log_warning(&c._mavlink_log_pub, "forcing failsafe (termination)");
			c.sendParachuteCommand();
		}

	} else {
		// Clears both outputs whichever was set. The triggered flags have to go with them, or the
		// next lockdown or termination command would be accepted without taking effect.
		c._actuator_armed.force_failsafe = false;
		c._actuator_armed.lockdown = false;
		c._lockdown_triggered = false;
		c._flight_termination_triggered = false;
		mavlink_log_info(&c._mavlink_log_pub, "disabling failsafe and lockdown");
	}

	return ack::VEHICLE_CMD_RESULT_ACCEPTED;
}

int CommanderCommands::calibration(Commander &c, const vehicle_command_s &cmd)
{
	if (workerBlocked(c)) {
		return ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;
	}

	const int32_t p1 = roundedOr(cmd.param1, 0), p2 = roundedOr(cmd.param2, 0), p3 = roundedOr(cmd.param3, 0);
	// param4 falls back to -1 because both 1 (start) and 0 (end) mean something for it; a missing
	// value then selects neither.
	const int32_t p4 = roundedOr(cmd.param4, -1), p6 = static_cast<int32_t>(lround(isfinite(cmd.param6) ? cmd.param6 : 0.0));
	const int32_t p5 = static_cast<int32_t>(lround(isfinite(cmd.param5) ? cmd.param5 : 0.0)), p7 = roundedOr(cmd.param7, 0);

	if (p1 == 3 || p5 == 3 || p7 == 3) {
		// Temperature calibration runs elsewhere.
		return NO_ANSWER;
	}

	// The sensor routines are not on this build: refuse them before
	// anything changes, rather than accept a calibration that never runs.
	const bool rc_start = p1 != 1 && p2 != 1 && p3 != 1 && p4 == 1;
	// The end is recognized by all seven values being zero, whereas the start needs param4 = 1 and
	// none of the first three equal to 1. For example 0,0,0,1 starts, all zeros ends, and param1 =
	// 1 is unsupported.
	const bool rc_end = p1 != 1 && p2 != 1 && p3 != 1 && p4 == 0 && p5 == 0 && p6 == 0 && p7 == 0;

	if (!rc_start && !rc_end) {
		return ack::VEHICLE_CMD_RESULT_UNSUPPORTED;
	}

	// Done before the RC flag changes, so a denied transition leaves RC input as it was.
	if (c._arm_state_machine.arming_state_transition(c._vehicle_status, vs::ARMING_STATE_INIT, c._actuator_armed,
			c._health_and_arming_checks, false, &c._mavlink_log_pub, commandReason(cmd)) == ArmStateMachine::TRANSITION_DENIED) {
		return ack::VEHICLE_CMD_RESULT_DENIED;
	}

	if (rc_start) {
		// handleAction drops requests from RC sources while this is set, so stick movements made
		// for the calibration cannot arm or switch modes.
		c._vehicle_status.rc_calibration_in_progress = true;
		mavlink_log_info(&c._mavlink_log_pub, "Calibration: Disabling RC input\t");
		events::send(26849815, info_levels, "Calibration: Disabling RC input");

	} else if (c._vehicle_status.rc_calibration_in_progress) {
		c._vehicle_status.rc_calibration_in_progress = false;
		mavlink_log_info(&c._mavlink_log_pub, "Calibration: Restoring RC input\t");
		events::send(23126771, info_levels, "Calibration: Restoring RC input");
	}

	return ack::VEHICLE_CMD_RESULT_ACCEPTED;
}

int CommanderCommands::storage(Commander &c, const vehicle_command_s &cmd)
{
	if (workerBlocked(c)) {
		return ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;
	}

	// The position in the table is the value of param1, so the order is part of the protocol: 0
	// loads, 1 saves, 2 to 4 are the resets. A new entry also needs the range test below widened.
	static constexpr Request requests[] = {Request::ParamLoadDefault, Request::ParamSaveDefault,
					       Request::ParamResetAllConfig, Request::ParamResetSensorFactory, Request::ParamResetAll
					      };
	const int32_t which = roundedOr(cmd.param1, -1);

	if (which < 0 || which > 4) {
		return NO_ANSWER;
	}

	// Answered before the task starts, so the acceptance is out before the worker touches storage.
	// Returning NO_ANSWER then keeps handleCommand from sending a second ack.
	answerCommand(c, cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);
	c._worker_thread.startTask(requests[which]);
	return NO_ANSWER;
}

int CommanderCommands::rebootShutdown(Commander &c, const vehicle_command_s &cmd)
{
	const int32_t what = roundedOr(cmd.param1, -1);

	// Zero asks for nothing to be done and is accepted; a missing value becomes -1 and is denied
	// below.
	if (what == 0) {
		return ack::VEHICLE_CMD_RESULT_ACCEPTED;
	}

	if (what != 1 && what != 3) {
		return ack::VEHICLE_CMD_RESULT_DENIED;
	}

	// The state machine is asked first, and the short circuit means that a denied transition, such
	// as one refused while armed, requests no restart. A value of 3 passes true to
	// tav_reboot_request, 1 passes false.
	if (c._arm_state_machine.arming_state_transition(c._vehicle_status, vs::ARMING_STATE_SHUTDOWN, c._actuator_armed,
			c._health_and_arming_checks, false, &c._mavlink_log_pub, arm_disarm_reason_t::shutdown)
	    == ArmStateMachine::TRANSITION_DENIED
	    || tav_reboot_request(what == 3, REBOOT_DELAY_US) != 0) {
		return ack::VEHICLE_CMD_RESULT_DENIED;
	}

	c._status_changed = true;
	return ack::VEHICLE_CMD_RESULT_ACCEPTED;
}

int CommanderCommands::missionStart(Commander &c, const vehicle_command_s &cmd)
{
	if (c._failsafe_flags.auto_mission_missing) {
		mavlink_log_critical(&c._mavlink_log_pub, "Mission start denied! No valid mission\t");
		events::send(23844490, {LogLevel::Critical, LogLevelInternal::Info}, "Mission start denied! No valid mission");
		return ack::VEHICLE_CMD_RESULT_DENIED;
	}

	// Accepts -1 up to but not including the item count: with 5 items, 4 passes and 5 is denied.
	// NaN is denied by the first test.
	if (!isfinite(cmd.param1) || cmd.param1 < -1.f || cmd.param1 >= static_cast<float>(c._mission_result.seq_total)) {
		return ack::VEHICLE_CMD_RESULT_DENIED;
	}

	// The mode is changed before arming, so this command does not arm the vehicle in whatever mode
	// was intended earlier. If the mode is refused, arm is not called.
	if (!c._user_mode_intention.change(vs::NAVIGATION_STATE_AUTO_MISSION, false, false)
	    || c.arm(arm_disarm_reason_t::mission_start, true) == ArmStateMachine::TRANSITION_DENIED) {
		c.printRejectMode(vs::NAVIGATION_STATE_AUTO_MISSION);
		return ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;
	}

	return ack::VEHICLE_CMD_RESULT_ACCEPTED;
}

uint8_t CommanderCommands::handleCommandActuatorTest(Commander &c, const vehicle_command_s &cmd)
{
	// The safety button counts only on a vehicle that has one; there it must be off. These denials
	// come before the parameters are read.
	if (c.isArmed() || (c._vehicle_status.safety_button_available && !c._vehicle_status.safety_off)
	    || !c._param_com_mot_test_en.get()) {
		return ack::VEHICLE_CMD_RESULT_DENIED;
	}

	int32_t requested = 0;

	if (!roundedInt(cmd.param5, requested)) {
		return ack::VEHICLE_CMD_RESULT_UNSUPPORTED;
	}

	int32_t function = 0;

	// Numbers from 1000 up carry the function directly, so 1430 gives 430. Otherwise 3 is the
	// third motor and 34 the second servo; anything else, such as 20, leaves function at 0 and is
	// refused below.
	if (requested >= 1000) {
		function = requested - 1000;

	} else if (requested >= 1 && requested <= 12) {
		function = actuator_test_s::FUNCTION_MOTOR1 + requested - 1;

	} else if (requested >= 33 && requested <= 40) {
		function = actuator_test_s::FUNCTION_SERVO1 + requested - 33;
	}

	if (!isOutputFunction(function)) {
		return ack::VEHICLE_CMD_RESULT_UNSUPPORTED;
	}

	actuator_test_s test{};
	test.value = cmd.param1;
	test.function = static_cast<uint16_t>(function);
	// Seconds to milliseconds: 0.5 gives 500 and takes control. Zero, a negative value, NaN or a
	// product beyond int32 releases control instead.
	const int32_t timeout_ms = roundedOr(cmd.param2 * 1000.f, 0);
	test.action = timeout_ms > 0 ? actuator_test_s::ACTION_DO_CONTROL : actuator_test_s::ACTION_RELEASE_CONTROL;
	// Never above 3000 ms, so a test ends by itself if its sender goes away: 10 s is cut to 3 s. A
	// release also carries 3000.
	test.timeout_ms = timeout_ms < 1 || timeout_ms > 3000 ? 3000u : static_cast<uint32_t>(timeout_ms);
	test.timestamp = hrt_absolute_time();
	c._actuator_test_pub.publish(test);
	return ack::VEHICLE_CMD_RESULT_ACCEPTED;
}

int CommanderCommands::armDisarm(Commander &c, const vehicle_command_s &cmd)
{
	// Values are rounded, so 0.9 arms; NaN becomes -1 and is refused with a message but no ack.
	const int32_t action = roundedOr(cmd.param1, -1);

	if (action != 0 && action != 1) {
		mavlink_log_critical(&c._mavlink_log_pub, "Unsupported ARM_DISARM param: %.3f\t", static_cast<double>(cmd.param1));
		events::send(19217309, {LogLevel::Error, LogLevelInternal::Error}, "Unsupported ARM_DISARM param",
				    cmd.param1);
		return NO_ANSWER;
	}

	// Comparing after rounding is exact, as a float holds every integer up to 2^24.
	const bool forced = roundedOr(cmd.param2, 0) == FORCE_MAGIC;
	const arm_disarm_reason_t reason = commandReason(cmd);
	const vehicle_status_s &st = c._vehicle_status;

	if (action == 1) {
		// Resuming a flight is reserved for the vehicle's own component: the sender must be
		// internal and match both ids, so a ground station cannot use this value to reach the
		// restore state.
		if (!forced && !cmd.from_external && cmd.source_system == st.system_id && cmd.source_component == st.component_id
		    && roundedOr(cmd.param3, 0) == IN_AIR_RESTORE_MAGIC) {
			// Has to precede arm, which then makes its transition from the restore state and not
			// from the one after boot.
			c._arm_state_machine.forceArmState(vs::ARMING_STATE_IN_AIR_RESTORE);
		}

		// The second argument is false for just one case, a forced command from inside the
		// vehicle. An external command passes true even with FORCE_MAGIC.
		const int8_t r = c.arm(reason, cmd.from_external || !forced);

		if (r == ArmStateMachine::TRANSITION_DENIED) {
			return ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;
		}

		HomeKeeping *home = c._home_position.load();

		// Home moves on a real change to armed, not when the vehicle was armed already. In the
		// first 0.5 s after boot it is left alone, since arming that early may be a flight being
		// resumed.
		if (r == ArmStateMachine::TRANSITION_CHANGED && home != nullptr && c._param_com_home_en.get()
		    && hrt_elapsed_time(&c._boot_timestamp) > 500000) {
			home->setHomePosition(false);
		}

		return ack::VEHICLE_CMD_RESULT_ACCEPTED;
	}

	// Unlike arming, disarming honours the forced flag for external senders too.
	return c.disarm(reason, forced) == ArmStateMachine::TRANSITION_DENIED ? ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED
	       : ack::VEHICLE_CMD_RESULT_ACCEPTED;
}

int CommanderCommands::magCalibrationYaw(Commander &c, const vehicle_command_s &cmd)
{
	if (workerBlocked(c)) {
		return ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;
	}

	// The quick magnetometer calibration is not on every build.
	if (!WorkerThread::supports(Request::MagCalibrationQuick)) {
		return ack::VEHICLE_CMD_RESULT_UNSUPPORTED;
	}

	// The heading is rounded to whole degrees before conversion: 90.4 becomes 90, about 1.571 rad.
	// A missing value means heading 0.
	const float heading = static_cast<float>(roundedOr(cmd.param1, 0)) * static_cast<float>(M_PI) / 180.f;
	// Zero counts as not given, and the pair is used whole or not at all: 0 and 8.5 pass on two
	// NaNs.
	const bool position = isfinite(cmd.param3) && isfinite(cmd.param4) && cmd.param3 != 0.f && cmd.param4 != 0.f;
	// The data must be in place before startTask, because the worker may run as soon as it is
	// started.
	c._worker_thread.setMagQuickData(heading, position ? cmd.param3 : NAN, position ? cmd.param4 : NAN);
	c._vehicle_status.calibration_enabled = true;
	c._worker_thread.startTask(Request::MagCalibrationQuick);
	return ack::VEHICLE_CMD_RESULT_ACCEPTED;
}

bool CommanderCommands::handleAction(Commander &c, const action_request_s &action)
{
	// Compares by number, so it relies on the RC sources coming first in action_request, up to the
	// mode slot. A new RC source numbered higher would get past this test.
	if (c._vehicle_status.rc_calibration_in_progress && action.source <= action_request_s::SOURCE_RC_MODE_SLOT) {
		return false;
	}

	arm_disarm_reason_t reason = arm_disarm_reason_t::transition_to_standby;

	switch (action.source) {
	case action_request_s::SOURCE_RC_STICK_GESTURE: reason = arm_disarm_reason_t::rc_stick; break;

	case action_request_s::SOURCE_RC_SWITCH: reason = arm_disarm_reason_t::rc_switch; break;

	case action_request_s::SOURCE_RC_BUTTON: reason = arm_disarm_reason_t::rc_button; break;

	default: break;
	}

	switch (action.action) {
	case action_request_s::ACTION_DISARM: c.disarm(reason, false); break;

	case action_request_s::ACTION_ARM: c.arm(reason, true); break;

	case action_request_s::ACTION_TOGGLE_ARMING:
		if (c.isArmed()) {
			c.disarm(reason, false);

		} else {
			c.arm(reason, true);
		}

		break;

	case action_request_s::ACTION_UNKILL:
		// Kill and unkill are honoured from the RC switch alone. The test of the current state
		// makes a repeated request do nothing and return false.
		if (reason == arm_disarm_reason_t::rc_switch && c._actuator_armed.manual_lockdown) {
			mavlink_log_info(&c._mavlink_log_pub, "Kill-switch disengaged\t");
			events::send(33459871, info_levels, "Kill-switch disengaged");
			c._actuator_armed.manual_lockdown = false;
			return true;
		}

		break;

	case action_request_s::ACTION_KILL:
		if (reason == arm_disarm_reason_t::rc_switch && !c._actuator_armed.manual_lockdown) {
			// The level follows the landing state: engaging the switch on the ground is
			// information, in the air it is critical.
			const bool landed = c._vehicle_land_detected.landed;

			if (landed) {
				mavlink_log_info(&c._mavlink_log_pub, "Kill-switch engaged\t");

			} else {
				mavlink_log_critical(&c._mavlink_log_pub, "Kill-switch engaged\t");
			}

			events::send(28067779, {landed ? LogLevel::Info : LogLevel::Critical, LogLevelInternal::Info},
				     "Kill-switch engaged");
			c._actuator_armed.manual_lockdown = true;
			c.sendParachuteCommand();
			return true;
		}

		break;

	case action_request_s::ACTION_SWITCH_MODE:
		// Pilot requests pass true as the second argument, where every command above passes false.
		if (!c._user_mode_intention.change(action.mode, true, false)) {
			c.printRejectMode(action.mode);
		}

		break;

	default:
		// VTOL transitions are the VTOL module's.
		break;
	}

	// True is returned just for a kill or unkill that took effect; arming, disarming and mode
	// requests end here whatever their outcome.
	return false;
}

/*
 * Turns reported failure conditions into one action and one user-intended mode per cycle. Each
 * update ages the hold delay, lets the derived rules fill the slots through checkFailsafe, drops
 * what was not reported again, and then has getSelectedAction pick and adjust the result.
 * Selection compares against the action, takeover state and flags of the previous cycle, so update
 * stores the new ones only after selecting and notifying. The hold delay is shared by all slots,
 * not kept per failure.
 */
#include "framework.hpp"

#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>

using vs = vehicle_status_s;
using events::LogLevel;
using events::LogLevelInternal;

namespace
{

constexpr const char *log_tag = "failsafe";

// Strict comparison of the enum values: equal actions are not more severe, so on a tie the one
// already chosen stays.
bool moreSevere(FailsafeBase::Action a, FailsafeBase::Action b) { return static_cast<uint8_t>(a) > static_cast<uint8_t>(b); }

// hrt_abstime is unsigned, so a timestamp that does not advance must give 0 here instead of
// wrapping to a huge interval that would end the delay at once.
hrt_abstime elapsedSince(hrt_abstime now, hrt_abstime before) { return now > before ? now - before : 0; }

} // namespace

FailsafeBase::FailsafeBase(ModuleParams *parent) : ModuleParams(parent)
{
	// Starts with the full delay, so the first failsafe after boot holds for the whole configured
	// time.
	_current_start_delay = maxDelay();
}

void FailsafeBase::updateParamsImpl()
{
	_param_com_fail_act_t.update();

	// Only lowers the budget. After a raised parameter it grows through the refill in update.
	if (_current_start_delay > maxDelay()) {
		_current_start_delay = maxDelay();
	}
}

hrt_abstime FailsafeBase::maxDelay() const
{
	const float seconds = _param_com_fail_act_t.get();
	// Seconds become microseconds, so 5 gives 5000000. Zero, a negative value and NaN all fail the
	// comparison and give no delay.
	return seconds > 0.f ? static_cast<hrt_abstime>(seconds * 1e6f) : 0;
}

uint8_t FailsafeBase::update(hrt_abstime now, const State &state, bool user_intended_mode_updated,
			     bool rc_sticks_takeover_request, const failsafe_flags_s &status_flags)
{
	// Without this the first cycle would take the whole time since boot as its interval and see a
	// mode change against the initial 0.
	if (_first_update) {
		_last_update = now;
		_last_user_intended_mode = state.user_intended_mode;
		_first_update = false;
	}

	// Runs on arming as well as on disarming, so latched actions from before do not carry over.
	// Slots whose condition is still present survive, because removeActions skips them.
	if (state.armed != _last_armed) {
		removeActions(ClearCondition::OnDisarm);
		removeActions(ClearCondition::OnModeChangeOrDisarm);
		_user_takeover_active = false;
	}

	user_intended_mode_updated |= state.user_intended_mode != _last_user_intended_mode;

	if (user_intended_mode_updated || _user_takeover_active) {
		removeActions(ClearCondition::OnModeChangeOrDisarm);
	}

	const hrt_abstime dt = elapsedSince(now, _last_update);
	// Aged before the rules run, so a delay started in this cycle keeps its full length.
	_current_delay = dt < _current_delay ? _current_delay - dt : 0;

	checkStateAndMode(now, state, status_flags);
	removeNonActivatedActions();
	clearDelayIfNeeded(status_flags);

	SelectedActionState selected{};
	getSelectedAction(state, status_flags, user_intended_mode_updated, rc_sticks_takeover_request, selected);

	// The start delay is used up while an action waits and refills at a
	// quarter of the time afterwards: repeated failsafes hold for less.
	if (selected.delayed_action != Action::None) {
		// With a 5 s parameter, one full hold uses the budget up. After 8 s without a waiting
		// action it is back at 2 s, which is what the next failsafe would get.
		_current_start_delay = dt < _current_start_delay ? _current_start_delay - dt : 0;

	} else {
		_current_start_delay += dt / 4;

		if (_current_start_delay > maxDelay()) {
			_current_start_delay = maxDelay();
		}
	}

	// Must come before _selected_action is overwritten. A delayed RTL is thus announced twice: on
	// entering Hold, and again when RTL replaces it.
	if (moreSevere(selected.action, _selected_action)
	    || (selected.action != Action::None && _notification_required)) {
		notifyUser(selected.updated_user_intended_mode, selected.action, selected.delayed_action, selected.cause);
	}

	_notification_required = false;

	const uint8_t mode = modifyUserIntendedMode(_selected_action, selected.action,
			     selected.updated_user_intended_mode);

	_user_takeover_active = selected.user_takeover;
	// Stores the returned mode, not the one passed in. When a stick takeover returns POSCTL and
	// the commander applies it, the next cycle does not mistake that for a new mode switch by the
	// pilot.
	_last_user_intended_mode = mode;
	_selected_action = selected.action;
	_delayed_action = selected.delayed_action;
	_last_update = now;
	_last_status_flags = status_flags;
	_last_armed = state.armed;
	return mode;
}

bool FailsafeBase::checkFailsafe(int caller_id, bool last_state_failure, bool cur_state_failure,
				 const ActionOptions &options)
{
	if (cur_state_failure) {
		for (ActionOptions &slot : _actions) {
			if (slot.id == caller_id) {
				// removeNonActivatedActions resets activated every cycle, so finding it set here
				// means the same id was reported twice within one cycle.
				if (slot.activated && !_duplicate_reported_once) {
					tav_log_modulename(TAV_LOG_LEVEL_ERROR, log_tag, "BUG: duplicate check for caller_id %i", caller_id);
					_duplicate_reported_once = true;
				}

				slot.state_failure = true;
				slot.activated = true;
				// Only the action follows later reports. Clear condition, cause and takeover
				// setting stay as first reported, and a raised action in an existing slot neither
				// starts a delay nor ends a takeover.
				slot.action = options.action;
				return cur_state_failure;
			}
		}

		int index = -1;

		// Searches from the top: in an empty table the first report lands in slot 7 and the second
		// in slot 6.
		for (int i = max_num_actions - 1; i >= 0 && index < 0; i--) {
			if (!_actions[i].valid()) {
				index = i;
			}
		}

		if (index < 0) {
			tav_log_modulename(TAV_LOG_LEVEL_ERROR, log_tag, "No free failsafe action idx");

			// With a full table the new report replaces the highest slot holding a less severe
			// action. If there is none, the report is dropped for this cycle and tried again with
			// the next one.
			for (int i = max_num_actions - 1; i >= 0 && index < 0; i--) {
				if (moreSevere(options.action, _actions[i].action)) {
					index = i;
				}
			}

			if (index < 0) {
				return cur_state_failure;
			}
		}

		ActionOptions &slot = _actions[index];
		slot = options;
		slot.id = caller_id;
		slot.state_failure = true;
		slot.activated = true;

		// Auto never stays in a slot. At 0.1 s or below there is no hold phase, and the pilot can
		// take over only with the mode switch, not with the sticks.
		if (slot.allow_user_takeover == UserTakeoverAllowed::Auto) {
			if (_param_com_fail_act_t.get() > 0.1f) {
				slot.allow_user_takeover = UserTakeoverAllowed::Always;

				// Only an action that changes what the vehicle does is held back.
				if (moreSevere(slot.action, Action::Warn) && _current_delay == 0) {
					// A delay that is already running is not restarted, so a second failure cannot
					// prolong the hold.
					_current_delay = _current_start_delay;
				}

			} else {
				slot.allow_user_takeover = UserTakeoverAllowed::AlwaysModeSwitchOnly;
			}
		}

		// A new warning beside an equal or worse action does not raise the severity, so update
		// needs this flag to announce it.
		if (slot.action == Action::Warn) {
			_notification_required = true;
		}

		// A new failsafe of Hold or above ends an earlier takeover. The pilot has to take over
		// again.
		if (moreSevere(slot.action, Action::FallbackStab)) {
			_user_takeover_active = false;
		}

	} else if (last_state_failure) {
		bool found = false;

		for (ActionOptions &slot : _actions) {
			if (slot.id == caller_id) {
				if (found) {
					tav_log_modulename(TAV_LOG_LEVEL_ERROR, log_tag, "Dup action with ID %i", caller_id);
				}

				found = true;
				removeAction(slot);
			}
		}
	}

	return cur_state_failure;
}

void FailsafeBase::removeAction(ActionOptions &action) const
{
	if (action.clear_condition == ClearCondition::WhenConditionClears) {
		action.setInvalid();

	} else {
		// A latched action stays valid and selectable. Clearing state_failure only allows
		// removeActions to free it when its event comes.
		action.state_failure = false;
	}
}

void FailsafeBase::removeActions(ClearCondition condition)
{
	for (ActionOptions &slot : _actions) {
		if (slot.valid() && !slot.state_failure && slot.clear_condition == condition) {
			slot.setInvalid();
		}
	}
}

void FailsafeBase::removeNonActivatedActions()
{
	// Catches rules that stopped reporting without a falling edge, for instance because they were
	// skipped in this cycle. It also resets activated for the next one.
	for (ActionOptions &slot : _actions) {
		if (slot.valid() && !slot.activated) {
			removeAction(slot);
		}

		slot.activated = false;
	}
}

void FailsafeBase::clearDelayIfNeeded(const failsafe_flags_s &status_flags)
{
	// Hold must not interrupt an action beyond it that is already being flown, and waiting makes
	// no sense if loiter cannot run or the pilot is in control.
	if (moreSevere(_selected_action, Action::Hold) || !modeCanRun(status_flags, vs::NAVIGATION_STATE_AUTO_LOITER)
	    || _user_takeover_active) {
		_current_delay = 0;
	}
}

void FailsafeBase::getSelectedAction(const State &state, const failsafe_flags_s &status_flags,
				     bool user_intended_mode_updated, bool rc_sticks_takeover_request,
				     SelectedActionState &returned_state) const
{
	returned_state = SelectedActionState{};
	returned_state.updated_user_intended_mode = state.user_intended_mode;

	// Checked before the armed state, so disarming does not release it either.
	if (_selected_action == Action::Terminate) {   // latched until reboot
		returned_state.action = Action::Terminate;
		return;
	}

	if (!state.armed) {
		return;
	}

	Action selected = Action::None;
	UserTakeoverAllowed allow_user_takeover = UserTakeoverAllowed::Always;

	for (const ActionOptions &slot : _actions) {
		if (!slot.valid()) {
			continue;
		}

		// On equal severity the lower slot index supplies the cause, which is not necessarily the
		// earlier report.
		if (moreSevere(slot.action, selected)) {
			selected = slot.action;
			returned_state.cause = slot.cause;
		}

		// The most restrictive setting of all occupied slots wins, so a mere warning with Never
		// also blocks a takeover from an RTL in another slot.
		if (static_cast<uint32_t>(slot.allow_user_takeover) > static_cast<uint32_t>(allow_user_takeover)) {
			allow_user_takeover = slot.allow_user_takeover;
		}
	}

	const bool takeover_allowed_by_switch = allow_user_takeover == UserTakeoverAllowed::Always
						|| allow_user_takeover == UserTakeoverAllowed::AlwaysModeSwitchOnly;
	bool takeover = false;

	// Only an action that changes what the vehicle does is held back: once
	// its condition has gone the vehicle does not hold for a warning.
	if (_current_delay > 0 && !_user_takeover_active && takeover_allowed_by_switch
	    && moreSevere(selected, Action::Warn) && selected != Action::Disarm && selected != Action::Terminate) {
		returned_state.delayed_action = selected;
		selected = Action::Hold;
		// During the delay only a mode switch starts a takeover. Hold must already have been
		// active in the previous cycle, so a switch arriving together with the failure does not
		// cancel it.
		takeover = user_intended_mode_updated && _selected_action == Action::Hold;

	} else {
		const bool switched = user_intended_mode_updated && _selected_action == selected;

		switch (allow_user_takeover) {
		case UserTakeoverAllowed::Always:
			takeover = _user_takeover_active || switched || rc_sticks_takeover_request;
			break;

		case UserTakeoverAllowed::AlwaysModeSwitchOnly:
			takeover = _user_takeover_active || switched;
			break;

		case UserTakeoverAllowed::Auto:
		case UserTakeoverAllowed::Never:
			break;
		}
	}

	// Disarm, Terminate and the fallbacks cannot be overridden. Once no action of this group is
	// asked for, user_takeover stays false and update ends the takeover.
	if (takeover && (selected == Action::Hold || selected == Action::RTL || selected == Action::Land
			 || selected == Action::Descend)) {
		if (!_user_takeover_active && rc_sticks_takeover_request) {
			returned_state.updated_user_intended_mode = vs::NAVIGATION_STATE_POSCTL;
		}

		selected = Action::Warn;
		returned_state.user_takeover = true;
		returned_state.delayed_action = Action::None;

		if (!_user_takeover_active) {
			events::send(17738815, events::LogLevels(LogLevel::Info), "Failsafe, user took over");
		}

		// The mode the pilot took over into may itself be unable to run, such as POSCTL without a
		// position, so its own fallback can still outrank the warning.
		const Action fallback = checkModeFallback(status_flags, returned_state.updated_user_intended_mode);

		if (moreSevere(fallback, selected)) {
			selected = fallback;
		}
	}

	// Comes after the takeover so that a mode fallback chosen there is checked too.
	selected = executableAction(selected, status_flags);

	// A vehicle that is already landing is not sent back.
	const uint8_t mode = returned_state.updated_user_intended_mode;
	const Action delayed = returned_state.delayed_action;
	// AUTO_LAND overrides only RTL, while AUTO_PRECLAND overrides Land as well. Descend, Disarm
	// and Terminate still go through in both.
	const bool landing_keeps = (mode == vs::NAVIGATION_STATE_AUTO_LAND
				    && (selected == Action::RTL || delayed == Action::RTL))
				   || (mode == vs::NAVIGATION_STATE_AUTO_PRECLAND
				       && (selected == Action::RTL || selected == Action::Land
					   || delayed == Action::RTL || delayed == Action::Land));

	if (landing_keeps && modeCanRun(status_flags, mode)) {
		selected = Action::Warn;
		returned_state.delayed_action = Action::None;
	}

	returned_state.action = selected;
}

FailsafeBase::Action FailsafeBase::executableAction(Action action, const failsafe_flags_s &status_flags) const
{
	// Each action falls down this chain until its mode can run.
	static constexpr Action chain[] = {
		Action::FallbackPosCtrl, Action::FallbackAltCtrl, Action::FallbackStab, Action::Hold,
		Action::RTL, Action::Land, Action::Descend,
	};

	// One past the end marks an action that is not in the chain.
	size_t start = sizeof(chain) / sizeof(chain[0]);

	for (size_t i = 0; i < sizeof(chain) / sizeof(chain[0]); i++) {
		if (chain[i] == action) {
			start = i;
		}
	}

	if (start == sizeof(chain) / sizeof(chain[0])) {
		return action;   // None, Warn, Disarm and Terminate need no mode
	}

	for (size_t i = start; i < sizeof(chain) / sizeof(chain[0]); i++) {
		// If RTL is asked for and neither RTL nor Land can run but Descend can, the result is
		// Descend. The 0 is never returned, since each action in the chain has a mode of its own.
		if (modeCanRun(status_flags, modeFromAction(chain[i], 0))) {
			return chain[i];
		}
	}

	// Not even Descend can run. Once update stores this result it latches.
	return Action::Terminate;
}

uint8_t FailsafeBase::modifyUserIntendedMode(Action previous_action, Action current_action,
		uint8_t user_intended_mode) const
{
	(void)current_action;

	// Tests the action of the previous cycle, so orbit is replaced from the second cycle of a
	// failsafe on, while the action may still be active.
	if (moreSevere(previous_action, Action::Warn) && user_intended_mode == vs::NAVIGATION_STATE_ORBIT) {
		return vs::NAVIGATION_STATE_AUTO_LOITER;
	}

	return user_intended_mode;
}

void FailsafeBase::notifyUser(uint8_t user_intended_mode, Action action, Action delayed_action, Cause cause)
{
	const uint32_t custom_mode = mode_util::getCustomMode(user_intended_mode);
	const auto action_arg = static_cast<events::tav::enums::failsafe_action_t>(action);
	const auto cause_arg = static_cast<events::tav::enums::failsafe_cause_t>(cause);

	if (action == Action::Hold && delayed_action != Action::None) {
		// Rounds the remaining delay to the nearest second: 4600000 us is shown as 5, 4400000 us
		// as 4.
		const auto seconds = static_cast<uint16_t>((_current_delay + 500000) / 1000000);
		const auto delayed_arg = static_cast<events::tav::enums::failsafe_action_t>(delayed_action);
		const events::LogLevels levels{LogLevel::Critical, LogLevelInternal::Warning};

		if (cause == Cause::Generic) {
			events::send(21279712, levels, "Failsafe activated: switching to {2} in {3} seconds",
				     custom_mode, delayed_arg, seconds);

		} else {
			events::send(30481910, levels, "Failsafe activated due to {4}: switching to {2} in {3} seconds",
				     custom_mode, delayed_arg, seconds, cause_arg);
		}

		mavlink_log_critical(&_mavlink_log_pub, "Failsafe activated, entering Hold for %i seconds\t",
				     static_cast<int>(seconds));
		return;
	}

	if (cause == Cause::Generic) {
		if (action == Action::Warn) {
			events::send(30054617, events::LogLevels(LogLevel::Warning), "Failsafe warning", custom_mode);

		} else {
			events::send(31382480, {LogLevel::Critical, LogLevelInternal::Warning}, "Failsafe activated: switching to {2}",
				     custom_mode, action_arg);
		}

	} else if (action != Action::Warn) {
		events::send(26528394, {LogLevel::Critical, LogLevelInternal::Warning},
			     "Failsafe activated due to {3}: switching to {2}", custom_mode, action_arg, cause_arg);

	} else if (cause == Cause::BatteryLow) {
		events::send(28993875, {LogLevel::Warning, LogLevelInternal::Info}, "Low battery level", custom_mode);

	} else if (cause == Cause::BatteryCritical) {
		events::send(19252160, {LogLevel::Critical, LogLevelInternal::Info}, "Critical battery level", custom_mode);

	} else if (cause == Cause::BatteryEmergency) {
		events::send(16828543, {LogLevel::Emergency, LogLevelInternal::Info}, "Emergency battery level", custom_mode);

	} else {
		events::send(25334767, events::LogLevels(LogLevel::Warning), "Failsafe warning: {2}", custom_mode, cause_arg);
	}

	mavlink_log_critical(&_mavlink_log_pub, "Failsafe activated\t");
}

uint8_t FailsafeBase::modeFromAction(Action action, uint8_t user_intended_mode) const
{
	switch (action) {
	case Action::FallbackPosCtrl: return vs::NAVIGATION_STATE_POSCTL;

	case Action::FallbackAltCtrl: return vs::NAVIGATION_STATE_ALTCTL;

	case Action::FallbackStab: return vs::NAVIGATION_STATE_STAB;

	case Action::Hold: return vs::NAVIGATION_STATE_AUTO_LOITER;

	case Action::RTL: return vs::NAVIGATION_STATE_AUTO_RTL;

	case Action::Land: return vs::NAVIGATION_STATE_AUTO_LAND;

	case Action::Descend: return vs::NAVIGATION_STATE_DESCEND;

	case Action::None:
	case Action::Warn:
	case Action::Disarm:
	case Action::Terminate:
		break;
	}

	// Reached by the actions without a mode. The switch has no default, so a compiler can warn
	// when a new Action is not handled.
	return user_intended_mode;
}

bool FailsafeBase::modeCanRun(const failsafe_flags_s &f, uint8_t mode)
{
	const uint32_t bit = static_cast<uint32_t>(mode_util::getModeGroup(mode));

	// An invalid estimate blocks a mode only if that mode requires it. mode_req_other has no
	// matching flag and blocks by itself.
	const bool blocked = (f.angular_velocity_invalid && (f.mode_req_angular_velocity & bit))
			     || (f.attitude_invalid && (f.mode_req_attitude & bit))
			     || (f.local_position_invalid && (f.mode_req_local_position & bit))
			     || (f.local_position_invalid_relaxed && (f.mode_req_local_position_relaxed & bit))
			     || (f.global_position_invalid && (f.mode_req_global_position & bit))
			     || (f.local_altitude_invalid && (f.mode_req_local_alt & bit))
			     || (f.auto_mission_missing && (f.mode_req_mission & bit))
			     || (f.offboard_control_signal_lost && (f.mode_req_offboard_signal & bit))
			     || (f.home_position_invalid && (f.mode_req_home_position & bit))
			     || (f.mode_req_other & bit);
	return !blocked;
}

const char *FailsafeBase::actionStr(Action action)
{
	switch (action) {
	case Action::None: return "None";

	case Action::Warn: return "Warning";

	case Action::FallbackPosCtrl: return "Fallback to PosCtrl";

	case Action::FallbackAltCtrl: return "Fallback to AltCtrl";

	case Action::FallbackStab: return "Fallback to Stabilized";

	case Action::Hold: return "Hold";

	case Action::RTL: return "RTL";

	case Action::Land: return "Land";

	case Action::Descend: return "Descend";

	case Action::Disarm: return "Disarm";

	case Action::Terminate: return "Terminate";
	}

	// Reached only by a value outside the enum, for example one cast from an integer.
	return "Unknown";
}

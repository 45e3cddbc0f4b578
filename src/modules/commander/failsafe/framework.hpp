#pragma once
// The failsafe engine: rules report the actions they want into a small table
// of slots; once per commander cycle the most severe one is selected, held
// back by a hold delay so that the pilot can take over first, made
// executable for what the vehicle can still fly, and reported to the
// operator. The rules themselves come from a derived class.
#include "commander_enums.hpp"
#include "commander_interfaces.hpp"
#include "mode_util.hpp"

#include <drivers/drv_hrt.h>
#include <parameters/module_params.h>
#include <stdint.h>
#include <uORB/uORB.h>
#include <uORB/topics/failsafe_flags.h>
#include <uORB/topics/vehicle_status.h>

class FailsafeBase : public ModuleParams, public FailsafeSelection
{
public:
	// Ordered by severity; the values are those of failsafe_action_t.
	using Action = FailsafeSelection::Action;

	// The values are those of failsafe_cause_t.
	enum class Cause : uint8_t {
		Generic = 0,
		ManualControlLoss = 1,
		GCSConnectionLoss = 2,
		BatteryLow = 3,
		BatteryCritical = 4,
		BatteryEmergency = 5,
	};

	// When a reported action leaves its slot once its condition is gone.
	enum class ClearCondition : uint8_t {
		WhenConditionClears = 0,
		OnModeChangeOrDisarm = 1,
		OnDisarm = 2,
		Never = 3,
	};

	// How the pilot may take over from an action, most permissive first.
	// Auto is resolved when the action is first reported (by the hold delay).
	enum class UserTakeoverAllowed : uint32_t {
		Always = 0,
		AlwaysModeSwitchOnly = 1,
		Auto = 2,
		Never = 3,
	};

	struct ActionOptions {
		ActionOptions(Action action_ = Action::None) : action(action_) {}

		bool valid() const { return id != -1; }
		void setInvalid() { *this = ActionOptions{}; }

		ActionOptions &clearOn(ClearCondition condition) { clear_condition = condition; return *this; }
		ActionOptions &causedBy(Cause c) { cause = c; return *this; }
		ActionOptions &allowUserTakeover(UserTakeoverAllowed allow) { allow_user_takeover = allow; return *this; }
		ActionOptions &cannotBeDeferred() { can_be_deferred = false; return *this; }

		Action action;
		ClearCondition clear_condition{ClearCondition::WhenConditionClears};
		Cause cause{Cause::Generic};
		UserTakeoverAllowed allow_user_takeover{UserTakeoverAllowed::Auto};
		bool can_be_deferred{true};   // nothing in this system defers failsafes
		bool state_failure{false};    // the condition is present now
		bool activated{false};        // reported in this cycle
		int id{-1};                   // the reporting rule; -1: free slot
	};

	// What the commander tells the failsafe each cycle.
	using State = FailsafeSelection::State;

	struct SelectedActionState {
		Action action{Action::None};
		Action delayed_action{Action::None};   // waits while the vehicle holds
		Cause cause{Cause::Generic};
		uint8_t updated_user_intended_mode{0};
		bool user_takeover{false};
		bool failsafe_deferred{false};
	};

	static constexpr int max_num_actions = 8;

	explicit FailsafeBase(ModuleParams *parent);
	~FailsafeBase() override = default;

	// One cycle: runs the rules on the flags and selects the action. Returns
	// the user-intended mode to apply; the commander changes its intention
	// when it differs from state.user_intended_mode.
	uint8_t update(hrt_abstime now, const State &state, bool user_intended_mode_updated,
		       bool rc_sticks_takeover_request, const failsafe_flags_s &status_flags) override;

	Action selectedAction() const override { return _selected_action; }
	// The action waiting in Hold while the hold delay runs, else None.
	Action delayedAction() const { return _delayed_action; }
	// The pilot took over from a failsafe action (for failsafe_and_user_took_over).
	bool userTakeoverActive() const override { return _user_takeover_active; }

	// The navigation state that carries out the action; the user-intended
	// mode for None, Warn, Disarm and Terminate (the commander maps
	// Terminate to TERMINATION itself).
	uint8_t modeFromAction(Action action, uint8_t user_intended_mode) const override;

	// The mode's requirements hold in the flags.
	static bool modeCanRun(const failsafe_flags_s &status_flags, uint8_t mode);

	static const char *actionStr(Action action);

protected:
	// Refreshes COM_FAIL_ACT_T; the start delay never exceeds it.
	void updateParamsImpl() override;

	// The rules: report every condition through checkFailsafe.
	virtual void checkStateAndMode(const hrt_abstime &now, const State &state,
				       const failsafe_flags_s &status_flags) = 0;

	// The action needed when the mode cannot run as it is; None when it can.
	virtual Action checkModeFallback(const failsafe_flags_s &status_flags, uint8_t user_intended_mode) const = 0;

	virtual void getSelectedAction(const State &state, const failsafe_flags_s &status_flags,
				       bool user_intended_mode_updated, bool rc_sticks_takeover_request,
				       SelectedActionState &returned_state) const;

	// After a failsafe the vehicle does not fly into an orbit it was told to leave.
	virtual uint8_t modifyUserIntendedMode(Action previous_action, Action current_action,
					       uint8_t user_intended_mode) const;

	// Reports a rule's condition (now and in the previous cycle) with the
	// action it asks for; returns cur_state_failure.
	bool checkFailsafe(int caller_id, bool last_state_failure, bool cur_state_failure, const ActionOptions &options);

	// Frees every slot whose condition is gone and that clears on `condition`.
	void removeActions(ClearCondition condition);

	int genCallerId() { return ++_next_caller_id; }

	// The flags of the previous cycle, for the rules' last states.
	const failsafe_flags_s &lastStatusFlags() const { return _last_status_flags; }

	orb_advert_t _mavlink_log_pub{nullptr};

private:
	void removeAction(ActionOptions &action) const;
	void removeNonActivatedActions();
	void clearDelayIfNeeded(const failsafe_flags_s &status_flags);
	Action executableAction(Action action, const failsafe_flags_s &status_flags) const;
	void notifyUser(uint8_t user_intended_mode, Action action, Action delayed_action, Cause cause);
	hrt_abstime maxDelay() const;

	ActionOptions _actions[max_num_actions];

	hrt_abstime _last_update{0};
	bool _first_update{true};
	bool _last_armed{false};
	uint8_t _last_user_intended_mode{0};
	failsafe_flags_s _last_status_flags{};
	Action _selected_action{Action::None};
	Action _delayed_action{Action::None};
	bool _user_takeover_active{false};
	bool _notification_required{false};

	hrt_abstime _current_start_delay{0};   // hold delay a new failsafe gets
	hrt_abstime _current_delay{0};         // hold delay still to run

	int _next_caller_id{89};
	bool _duplicate_reported_once{false};

	ParamFloat<tav::params::COM_FAIL_ACT_T> _param_com_fail_act_t;
};

/*
 * Declares the rule set that plugs into the FailsafeBase engine: static maps turn parameter values
 * into actions, and two overrides give the engine its conditions and its mode fallbacks.
 * FailsafeBase::update calls checkStateAndMode once per cycle, and getSelectedAction calls
 * checkModeFallback when the pilot has taken over. The caller ids and last states kept here tie a
 * rule's report to its slot from one cycle to the next.
 */
#pragma once
// The failsafe rules: which action each condition of failsafe_flags asks
// for, in which modes, under which parameters.
#include "framework.hpp"

class Failsafe : public FailsafeBase
{
public:
	explicit Failsafe(ModuleParams *parent) : FailsafeBase(parent) {}
	~Failsafe() override = default;

	// The parameter maps, exposed for the tests of their tables.
	static ActionOptions fromNavDllOrRclActParam(int32_t param_value);
	static ActionOptions fromGfActParam(int32_t param_value);
	static ActionOptions fromImbalancedPropActParam(int32_t param_value);
	static ActionOptions fromActuatorFailureActParam(int32_t param_value);
	static ActionOptions fromQuadchuteActParam(int32_t param_value);
	// Unlike the other maps it returns a bare Action and takes the mode by reference, so a call
	// can also change the caller's mode.
	static Action fromOffboardLossActParam(int32_t param_value, uint8_t &user_intended_mode);
	// COM_LOW_BAT_ACT at a battery warning level (BATTERY_WARNING_*).
	static ActionOptions fromBatteryWarningActParam(int32_t param_value, uint8_t battery_warning);

protected:
	// A lasting condition has to be reported in every cycle: update calls
	// removeNonActivatedActions right afterwards, which treats a slot without a fresh report as
	// cleared.
	void checkStateAndMode(const hrt_abstime &now, const State &state,
			       const failsafe_flags_s &status_flags) override;
	Action checkModeFallback(const failsafe_flags_s &status_flags, uint8_t user_intended_mode) const override;

	DEFINE_PARAMETERS_CUSTOM_PARENT(FailsafeBase,
					(ParamInt<tav::params::NAV_DLL_ACT>) _param_nav_dll_act,
					(ParamInt<tav::params::NAV_RCL_ACT>) _param_nav_rcl_act,
					(ParamInt<tav::params::COM_RCL_EXCEPT>) _param_com_rcl_except,
					(ParamInt<tav::params::COM_RC_IN_MODE>) _param_com_rc_in_mode,
					(ParamInt<tav::params::COM_POSCTL_NAVL>) _param_com_posctl_navl,
					(ParamInt<tav::params::GF_ACTION>) _param_gf_action,
					(ParamFloat<tav::params::COM_SPOOLUP_TIME>) _param_com_spoolup_time,
					(ParamInt<tav::params::COM_IMB_PROP_ACT>) _param_com_imb_prop_act,
					(ParamFloat<tav::params::COM_LKDOWN_TKO>) _param_com_lkdown_tko,
					(ParamInt<tav::params::CBRK_FLIGHTTERM>) _param_cbrk_flightterm,
					(ParamInt<tav::params::COM_ACT_FAIL_ACT>) _param_com_actuator_failure_act,
					(ParamInt<tav::params::COM_LOW_BAT_ACT>) _param_com_low_bat_act,
					(ParamInt<tav::params::COM_OBL_RC_ACT>) _param_com_obl_rc_act,
					(ParamInt<tav::params::COM_QC_ACT>) _param_com_qc_act
				       )

private:
	void updateArmingState(const hrt_abstime &now, bool armed, const failsafe_flags_s &status_flags);
	// A rule of its own id, with its own last state.
	void checkOwn(int caller_id, bool &last_state, bool cur_state, const ActionOptions &options);

	// genCallerId counts up from 89 and members are initialised in declaration order, so these ids
	// run from 90 to 94. They must differ, because checkFailsafe finds a rule's slot by its id.
	const int _caller_id_mode_fallback{genCallerId()};
	bool _last_state_mode_fallback{false};
	const int _caller_id_mission_control_lost{genCallerId()};
	bool _last_state_mission_control_lost{false};
	const int _caller_id_battery_warning_low{genCallerId()};
	bool _last_state_battery_warning_low{false};
	const int _caller_id_battery_warning_critical{genCallerId()};
	bool _last_state_battery_warning_critical{false};
	const int _caller_id_battery_warning_emergency{genCallerId()};
	bool _last_state_battery_warning_emergency{false};

	hrt_abstime _armed_time{0};
	bool _was_armed{false};
	bool _manual_control_lost_at_arming{false};
};

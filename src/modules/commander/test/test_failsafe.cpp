// The failsafe: the action chosen for each condition, mode and parameter
// set over time (hold delay, escalation, clearing), the pilot's takeover,
// the fall-back chain, the slot table, and the operator's texts and events.
#include "failsafe/failsafe.hpp"

#include <circuit_breaker/circuit_breaker.h>
#include <parameters/param.h>
#include <systemlib/mavlink_log.h>
#include <tav_test/topic_bus.h>
#include <uORB/topics/battery_status.h>
#include <uORB/topics/event.h>
#include <uORB/topics/mavlink_log.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using vs = vehicle_status_s;
using A = FailsafeBase::Action;
using Options = FailsafeBase::ActionOptions;

// hrt_abstime counts microseconds, so one millisecond is 1000 and one cycle below is 10000.
constexpr hrt_abstime ms = 1000;
constexpr hrt_abstime cycle = 10 * ms;

// The name and value of one parameter. A float holds whole numbers exactly up to 16777216, which
// bounds the integer parameters that can be passed this way.
struct ParamValue {
	const char *name;
	float value;   // integers are given as whole numbers
};

// Writes one parameter without notifying anyone, so a failsafe has to be told through
// updateParams() afterwards. An ASSERT here leaves only this helper: the calling test goes on, but
// is marked as failed.
void setParam(const ParamValue &p)
{
	const param_t handle = param_find_no_notification(p.name);
	ASSERT_NE(handle, PARAM_INVALID) << p.name;

	// param_set takes an untyped pointer, so the type must be checked first. Passing the float's
	// address for an integer parameter would store its bit pattern instead of its number.
	if (param_type(handle) == PARAM_TYPE_FLOAT) {
		ASSERT_EQ(param_set_no_notification(handle, &p.value), 0);

	} else {
		const auto v = static_cast<int32_t>(p.value);
		ASSERT_EQ(param_set_no_notification(handle, &v), 0);
	}
}

// Runs the failsafe as the commander does: every cycle with the current
// flags and state, applying the mode it returns to the user's intention.
struct FailsafeRun : public ::testing::Test {
	// Runs once before the first test of the suite, because the constructor already resets
	// parameters.
	static void SetUpTestSuite() { param_init(); }

	// Starts each test from default parameters with an armed multicopter in position control.
	// Members are built before this body runs, so `failsafe` is constructed before this reset and
	// relies on the previous test's destructor having restored the defaults.
	FailsafeRun()
	{
		param_reset_all();
		// Fills in which conditions each mode needs. These entries live in the same struct as the
		// failure flags, so a test that replaces the flags has to fill them in again.
		mode_util::getModeRequirements(vs::VEHICLE_TYPE_ROTARY_WING, flags);
		state.armed = true;
		state.user_intended_mode = vs::NAVIGATION_STATE_POSCTL;
		state.vehicle_type = vs::VEHICLE_TYPE_ROTARY_WING;
	}

	~FailsafeRun() override { param_reset_all(); }

	// Sets all values first and then calls updateParams() once, so the failsafe takes them over
	// together. Parameters not listed keep their defaults, for example the 5 s hold delay.
	void configure(std::initializer_list<ParamValue> params)
	{
		for (const ParamValue &p : params) {
			setParam(p);
		}

		failsafe.updateParams();
	}

	// Cycles until `until` (ms after the start), the last one exactly then.
	void runUntil(hrt_abstime until_ms, bool mode_updated = false, bool sticks = false)
	{
		// The target counts from `start`, not from `now`: runUntil(3000) after runUntil(1000) adds
		// two seconds. It must not lie before `now`, because the loop would then set the time
		// back.
		const hrt_abstime until = start + until_ms * ms;

		// At least one cycle runs, even when `now` is already at the target. After runUntil(1000),
		// a flag set by the test is therefore first seen at 1010 ms.
		do {
			now = now + cycle > until ? until : now + cycle;
			cycleOnce(mode_updated, sticks);
			// A mode change is reported in the first cycle only, whereas `sticks` stays set for
			// the whole run.
			mode_updated = false;
		} while (now < until);
	}

	void cycleOnce(bool mode_updated = false, bool sticks = false)
	{
		// The returned mode is fed back as the intention for the next cycle. This is how a stick
		// takeover turns a mission into POSCTL, or a failsafe turns an orbit into loiter. Time
		// does not advance here, so a call right after changing a flag dates the failure at
		// exactly `now`.
		state.user_intended_mode = failsafe.update(now, state, mode_updated, sticks, flags);
	}

	// The navigation state the commander would run.
	uint8_t navState() const { return failsafe.modeFromAction(failsafe.selectedAction(), state.user_intended_mode); }

	// The pilot selects a mode (the commander reports the change).
	void switchMode(uint8_t mode)
	{
		// The intention must be in place before the update that reports the change, so that the
		// update already sees the chosen mode. The switch takes one cycle of its own: after
		// runUntil(3000) it happens at 3010 ms.
		state.user_intended_mode = mode;
		now += cycle;
		cycleOnce(true);
	}

	Failsafe failsafe{nullptr};
	failsafe_flags_s flags{};
	FailsafeBase::State state{};
	// 100 s in microseconds, which keeps the timestamps well away from zero. It has to be declared
	// before `now`, which is initialised from it.
	const hrt_abstime start{100 * 1000 * ms};
	hrt_abstime now{start};
};

// Each condition with its configuration: what is chosen right away, while
// the condition persists, and after it clears.
TEST_F(FailsafeRun, ConditionsAndParametersChooseTheActionOverTime)
{
	using Flags = failsafe_flags_s;
	// One expectation at a point in time. Times within a list must ascend, since the run between
	// steps only moves forward.
	struct Step {
		hrt_abstime at_ms;
		A action;
		// The action that follows once the hold delay is over, or None when nothing is pending.
		A delayed;
		// The mode that would be flown. None, Warn, Disarm and Terminate leave the user's mode in
		// place, so a disarm in OFFBOARD still expects OFFBOARD.
		uint8_t nav_state;
	};
	// The first case shows how to read a row. With NAV_RCL_ACT 2 and the default 5 s delay, Hold
	// is selected with RTL pending at 0 and 4990 ms, and RTL is selected with nothing pending at
	// 5000 ms. One second after the signal returns, RTL is still selected.
	const struct {
		const char *name;
		std::vector<ParamValue> params;
		uint8_t mode;
		// Sets the failure flags. A plain function pointer is enough because the lambdas capture
		// nothing.
		void (*fail)(Flags &);
		// Step 0 is the very update that first sees the failure, with no time passed.
		std::vector<Step> while_failing;
		// An empty list skips the check after clearing.
		std::vector<Step> after_clearing;   // times after the condition clears
	} cases[] = {
		{
			"RC loss, return after the 5 s hold", {{"NAV_RCL_ACT", 2}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.manual_control_signal_lost = true; },
			{{0, A::Hold, A::RTL, vs::NAVIGATION_STATE_AUTO_LOITER}, {4990, A::Hold, A::RTL, vs::NAVIGATION_STATE_AUTO_LOITER}, {5000, A::RTL, A::None, vs::NAVIGATION_STATE_AUTO_RTL}, {30000, A::RTL, A::None, vs::NAVIGATION_STATE_AUTO_RTL}},
			// return clears only on a mode change
			{{1000, A::RTL, A::None, vs::NAVIGATION_STATE_AUTO_RTL}},
		},
		{
			"RC loss without hold delay", {{"NAV_RCL_ACT", 2}, {"COM_FAIL_ACT_T", 0}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.manual_control_signal_lost = true; },
			{{0, A::RTL, A::None, vs::NAVIGATION_STATE_AUTO_RTL}}, {},
		},
		{
			"RC loss, land; clears with the signal", {{"NAV_RCL_ACT", 3}, {"COM_FAIL_ACT_T", 2}}, vs::NAVIGATION_STATE_ALTCTL,
			[](Flags & f) { f.manual_control_signal_lost = true; },
			{{1990, A::Hold, A::Land, vs::NAVIGATION_STATE_AUTO_LOITER}, {2000, A::Land, A::None, vs::NAVIGATION_STATE_AUTO_LAND}},
			{{10, A::None, A::None, vs::NAVIGATION_STATE_ALTCTL}},
		},
		{
			"RC loss disabled", {{"NAV_RCL_ACT", 0}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.manual_control_signal_lost = true; },
			{{0, A::None, A::None, vs::NAVIGATION_STATE_POSCTL}, {6000, A::None, A::None, vs::NAVIGATION_STATE_POSCTL}}, {},
		},
		{
			"RC loss excepted in missions", {{"NAV_RCL_ACT", 2}, {"COM_RCL_EXCEPT", 1}}, vs::NAVIGATION_STATE_AUTO_MISSION,
			[](Flags & f) { f.manual_control_signal_lost = true; },
			{{6000, A::None, A::None, vs::NAVIGATION_STATE_AUTO_MISSION}}, {},
		},
		{
			"RC loss with stick input disabled", {{"NAV_RCL_ACT", 2}, {"COM_RC_IN_MODE", 4}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.manual_control_signal_lost = true; },
			{{6000, A::None, A::None, vs::NAVIGATION_STATE_POSCTL}}, {},
		},
		{
			"RC loss, terminate at once", {{"NAV_RCL_ACT", 5}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.manual_control_signal_lost = true; },
			{{0, A::Terminate, A::None, vs::NAVIGATION_STATE_POSCTL}},
			{{1000, A::Terminate, A::None, vs::NAVIGATION_STATE_POSCTL}},
		},
		{
			"RC loss, disarm at once", {{"NAV_RCL_ACT", 6}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.manual_control_signal_lost = true; },
			{{0, A::Disarm, A::None, vs::NAVIGATION_STATE_POSCTL}}, {},
		},
		{
			"ground station loss, hold", {{"NAV_DLL_ACT", 1}, {"COM_FAIL_ACT_T", 0}}, vs::NAVIGATION_STATE_AUTO_MISSION,
			[](Flags & f) { f.gcs_connection_lost = true; },
			{{0, A::Hold, A::None, vs::NAVIGATION_STATE_AUTO_LOITER}},
			{{10, A::None, A::None, vs::NAVIGATION_STATE_AUTO_MISSION}},
		},
		{
			"ground station loss ignored while landing", {{"NAV_DLL_ACT", 2}}, vs::NAVIGATION_STATE_AUTO_LAND,
			[](Flags & f) { f.gcs_connection_lost = true; },
			{{6000, A::None, A::None, vs::NAVIGATION_STATE_AUTO_LAND}}, {},
		},
		{
			"finished mission without any link returns", {{"COM_RC_IN_MODE", 4}, {"COM_FAIL_ACT_T", 0}}, vs::NAVIGATION_STATE_AUTO_MISSION,
			[](Flags & f) { f.gcs_connection_lost = true; },
			{{0, A::RTL, A::None, vs::NAVIGATION_STATE_AUTO_RTL}}, {},
		},
		{
			"battery critical, return", {{"COM_LOW_BAT_ACT", 3}, {"COM_FAIL_ACT_T", 0}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.battery_warning = battery_status_s::BATTERY_WARNING_CRITICAL; },
			{{0, A::RTL, A::None, vs::NAVIGATION_STATE_AUTO_RTL}}, {},
		},
		{
			"battery critical while landing only warns", {{"COM_LOW_BAT_ACT", 3}}, vs::NAVIGATION_STATE_AUTO_LAND,
			[](Flags & f) { f.battery_warning = battery_status_s::BATTERY_WARNING_CRITICAL; },
			{{0, A::Warn, A::None, vs::NAVIGATION_STATE_AUTO_LAND}, {8000, A::Warn, A::None, vs::NAVIGATION_STATE_AUTO_LAND}}, {},
		},
		{
			"battery emergency, land", {{"COM_LOW_BAT_ACT", 3}, {"COM_FAIL_ACT_T", 0}}, vs::NAVIGATION_STATE_AUTO_MISSION,
			[](Flags & f) { f.battery_warning = battery_status_s::BATTERY_WARNING_EMERGENCY; },
			{{0, A::Land, A::None, vs::NAVIGATION_STATE_AUTO_LAND}}, {},
		},
		{
			"battery low warns", {{"COM_LOW_BAT_ACT", 1}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.battery_warning = battery_status_s::BATTERY_WARNING_LOW; },
			{{0, A::Warn, A::None, vs::NAVIGATION_STATE_POSCTL}, {6000, A::Warn, A::None, vs::NAVIGATION_STATE_POSCTL}},
			{{10, A::None, A::None, vs::NAVIGATION_STATE_POSCTL}},
		},
		{
			"geofence, hold", {{"GF_ACTION", 2}, {"COM_FAIL_ACT_T", 0}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.primary_geofence_breached = true; },
			{{0, A::Hold, A::None, vs::NAVIGATION_STATE_AUTO_LOITER}}, {},
		},
		{
			"geofence, terminate without delay", {{"GF_ACTION", 4}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.primary_geofence_breached = true; },
			{{0, A::Terminate, A::None, vs::NAVIGATION_STATE_POSCTL}}, {},
		},
		{
			"mission failure returns", {{"COM_FAIL_ACT_T", 1}}, vs::NAVIGATION_STATE_AUTO_MISSION,
			[](Flags & f) { f.mission_failure = true; },
			{{990, A::Hold, A::RTL, vs::NAVIGATION_STATE_AUTO_LOITER}, {1000, A::RTL, A::None, vs::NAVIGATION_STATE_AUTO_RTL}}, {},
		},
		{
			"VTOL fixed-wing failure in a mission returns", {{"COM_FAIL_ACT_T", 0}}, vs::NAVIGATION_STATE_AUTO_MISSION,
			[](Flags & f) { f.vtol_fixed_wing_system_failure = true; },
			{{0, A::RTL, A::None, vs::NAVIGATION_STATE_AUTO_RTL}}, {},
		},
		{
			"VTOL fixed-wing failure under manual control is the pilot's", {{"COM_FAIL_ACT_T", 0}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.vtol_fixed_wing_system_failure = true; },
			{{0, A::None, A::None, vs::NAVIGATION_STATE_POSCTL}}, {},
		},
		{
			"attitude failure in flight terminates", {}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.fd_critical_failure = true; },
			{{0, A::Terminate, A::None, vs::NAVIGATION_STATE_POSCTL}}, {},
		},
		{
			"attitude failure with the termination breaker only warns", {{"CBRK_FLIGHTTERM", CBRK_FLIGHTTERM_KEY}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.fd_critical_failure = true; },
			{{0, A::Warn, A::None, vs::NAVIGATION_STATE_POSCTL}}, {},
		},
		{
			"motor failure, land", {{"COM_ACT_FAIL_ACT", 2}, {"COM_FAIL_ACT_T", 0}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.fd_motor_failure = true; },
			{{0, A::Land, A::None, vs::NAVIGATION_STATE_AUTO_LAND}}, {},
		},
		{
			"position lost in POSCTL: altitude, then stabilized", {}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.local_position_invalid_relaxed = true; },
			{{0, A::FallbackAltCtrl, A::None, vs::NAVIGATION_STATE_ALTCTL}},
			{{10, A::None, A::None, vs::NAVIGATION_STATE_POSCTL}},
		},
		{
			"position and altitude lost in POSCTL", {}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.local_position_invalid_relaxed = true; f.local_altitude_invalid = true; },
			{{0, A::FallbackStab, A::None, vs::NAVIGATION_STATE_STAB}}, {},
		},
		{
			"position lost in POSCTL, land instead", {{"COM_POSCTL_NAVL", 1}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.local_position_invalid_relaxed = true; },
			{{0, A::Land, A::None, vs::NAVIGATION_STATE_AUTO_LAND}}, {},
		},
		{
			"position lost in POSCTL, descend when landing cannot run", {{"COM_POSCTL_NAVL", 1}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.local_position_invalid_relaxed = true; f.local_position_invalid = true; },
			{{0, A::Descend, A::None, vs::NAVIGATION_STATE_DESCEND}}, {},
		},
		{
			"offboard lost, position control", {}, vs::NAVIGATION_STATE_OFFBOARD,
			[](Flags & f) { f.offboard_control_signal_lost = true; },
			{{0, A::FallbackPosCtrl, A::None, vs::NAVIGATION_STATE_POSCTL}}, {},
		},
		{
			"offboard lost, disarm", {{"COM_OBL_RC_ACT", 7}}, vs::NAVIGATION_STATE_OFFBOARD,
			[](Flags & f) { f.offboard_control_signal_lost = true; },
			{{0, A::Disarm, A::None, vs::NAVIGATION_STATE_OFFBOARD}}, {},
		},
		{
			"mission missing: return, which falls to land without home", {}, vs::NAVIGATION_STATE_AUTO_MISSION,
			[](Flags & f) { f.auto_mission_missing = true; f.home_position_invalid = true; },
			{{0, A::Land, A::None, vs::NAVIGATION_STATE_AUTO_LAND}}, {},
		},
		{
			"nothing can fly: terminate", {{"NAV_RCL_ACT", 2}}, vs::NAVIGATION_STATE_POSCTL,
			[](Flags & f) { f.manual_control_signal_lost = true; f.attitude_invalid = true; },
			{{0, A::Terminate, A::None, vs::NAVIGATION_STATE_POSCTL}}, {},
		},
	};

	// Cases are independent: each gets default parameters, its own failsafe and its own copies of
	// flags and state. A latched action such as Terminate would otherwise carry over into the next
	// case.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		param_reset_all();
		std::vector<ParamValue> params = c.params;
		Failsafe fresh{nullptr};

		for (const ParamValue &p : params) {
			setParam(p);
		}

		// Needed because `fresh` was constructed before this case's parameters were written.
		fresh.updateParams();
		failsafe_flags_s f{};
		mode_util::getModeRequirements(vs::VEHICLE_TYPE_ROTARY_WING, f);
		FailsafeBase::State s = state;
		s.user_intended_mode = c.mode;
		// Applies to all cases, though the one about a finished mission without any link is the
		// one named after it.
		s.mission_finished = true;
		hrt_abstime t = start;
		// armed and flying for a while before the condition
		t += 30 * 1000 * ms;

		// Same stepping as runUntil(), but with an absolute end time. It captures by reference, so
		// flags changed later through `f` are seen by the next run.
		auto run = [&](hrt_abstime until) {
			do {
				t = t + cycle > until ? until : t + cycle;
				s.user_intended_mode = fresh.update(t, s, false, false, f);
			} while (t < until);
		};

		s.user_intended_mode = fresh.update(start, s, false, false, f);
		// `t` already equals the end time here, so this is a single update 30 s after the one at
		// `start`. That gap puts the failure well past the time after arming in which a critical
		// failure disarms instead of terminating.
		run(t);
		const uint8_t mode_before = s.user_intended_mode;
		// If something were already selected without a failure, the steps below would prove
		// nothing, so the whole test stops here.
		ASSERT_EQ(fresh.selectedAction(), A::None);
		c.fail(f);
		const hrt_abstime failed_at = t;
		// Updates at the same `t` as the healthy cycle, which makes `failed_at` the exact start of
		// the hold delay. A 5 s delay therefore ends at step 5000 and not one cycle later.
		s.user_intended_mode = fresh.update(t, s, false, false, f);

		for (const Step &step : c.while_failing) {
			SCOPED_TRACE(testing::Message() << "failing for " << step.at_ms << " ms");

			// Step 0 was covered by the update above. Calling run() for it would add a second
			// update at the same time.
			if (step.at_ms > 0) {
				run(failed_at + step.at_ms * ms);
			}

			EXPECT_EQ(fresh.selectedAction(), step.action);
			EXPECT_EQ(fresh.delayedAction(), step.delayed);
			EXPECT_EQ(fresh.modeFromAction(fresh.selectedAction(), s.user_intended_mode), step.nav_state);
			// A failsafe overrides the flown mode through modeFromAction() and leaves the user's
			// intention alone. That is why the original mode comes back when the action clears.
			EXPECT_EQ(s.user_intended_mode, mode_before);
		}

		// Starts from empty flags, so whatever the case set is undone, but the mode requirements
		// must be filled in again.
		failsafe_flags_s cleared{};
		mode_util::getModeRequirements(vs::VEHICLE_TYPE_ROTARY_WING, cleared);
		f = cleared;
		// `t` is the time of the last failing step, so the clearing times count from there.
		const hrt_abstime cleared_at = t;

		for (const Step &step : c.after_clearing) {
			SCOPED_TRACE(testing::Message() << "cleared for " << step.at_ms << " ms");
			run(cleared_at + step.at_ms * ms);
			EXPECT_EQ(fresh.selectedAction(), step.action);
			EXPECT_EQ(fresh.modeFromAction(fresh.selectedAction(), s.user_intended_mode), step.nav_state);
		}
	}
}

TEST_F(FailsafeRun, MovingTheModeSwitchDuringTheHoldCancelsIntoTheChosenMode)
{
	configure({{"NAV_RCL_ACT", 2}});
	runUntil(1000);
	flags.manual_control_signal_lost = true;
	runUntil(3000);
	// The loss was first seen at 1010 ms, so the 5 s hold lasts until 6010 ms and the switch below
	// falls inside it.
	ASSERT_EQ(failsafe.selectedAction(), A::Hold);

	switchMode(vs::NAVIGATION_STATE_ALTCTL);
	// Warn rather than None, because the signal is still lost: the takeover reduces the action but
	// does not end the condition.
	EXPECT_EQ(failsafe.selectedAction(), A::Warn);
	EXPECT_TRUE(failsafe.userTakeoverActive());
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_ALTCTL);

	// The pilot keeps control for as long as the signal stays lost.
	runUntil(20000);
	// Without the takeover, RTL would have replaced Hold at 6010 ms, long before this check.
	EXPECT_EQ(failsafe.selectedAction(), A::Warn);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_ALTCTL);
}

TEST_F(FailsafeRun, SticksTakeOverFromAReturnIntoPositionControl)
{
	configure({{"NAV_RCL_ACT", 2}, {"COM_FAIL_ACT_T", 0.5f}});
	state.user_intended_mode = vs::NAVIGATION_STATE_AUTO_MISSION;
	runUntil(1000);
	flags.manual_control_signal_lost = true;
	runUntil(2000);
	// Loss seen at 1010 ms plus 0.5 s of hold gives a return from 1510 ms on.
	ASSERT_EQ(failsafe.selectedAction(), A::RTL);

	// Sticks during the return: position control, with the pilot in charge.
	runUntil(2010, false, true);
	EXPECT_EQ(failsafe.selectedAction(), A::Warn);
	EXPECT_TRUE(failsafe.userTakeoverActive());
	// The mission is replaced as the intention itself, since cycleOnce() stores the mode that
	// update() returns.
	EXPECT_EQ(state.user_intended_mode, vs::NAVIGATION_STATE_POSCTL);

	// A new, more severe condition ends the takeover, with what is left of
	// the hold delay (a quarter of the 0.5 s since the first one ended).
	flags.battery_warning = battery_status_s::BATTERY_WARNING_EMERGENCY;
	// From 1510 to 2020 ms about 510 ms have passed, and a quarter of that is roughly 127 ms of
	// hold. Hold is therefore expected now, and Land has taken over by 2200 ms.
	runUntil(2020);
	EXPECT_EQ(failsafe.selectedAction(), A::Hold);
	EXPECT_EQ(failsafe.delayedAction(), A::Land);
	EXPECT_FALSE(failsafe.userTakeoverActive());
	runUntil(2200);
	EXPECT_EQ(failsafe.selectedAction(), A::Land);
}

TEST_F(FailsafeRun, AGeofenceHoldIsLeftByTheModeSwitchOnly)
{
	configure({{"GF_ACTION", 2}});
	runUntil(1000);
	flags.primary_geofence_breached = true;
	runUntil(2000);
	ASSERT_EQ(failsafe.selectedAction(), A::Hold);

	// The sticks are reported as moved in each of the 100 cycles up to 3000 ms. GF_ACTION 2 allows
	// a takeover by mode switch only, which the parameter map test checks as AlwaysModeSwitchOnly.
	runUntil(3000, false, true);
	EXPECT_EQ(failsafe.selectedAction(), A::Hold) << "sticks do not leave a geofence hold";

	switchMode(vs::NAVIGATION_STATE_STAB);
	EXPECT_EQ(failsafe.selectedAction(), A::Warn);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_STAB);
}

TEST_F(FailsafeRun, ACriticalFailureRightAfterArmingDisarms)
{
	const struct {
		const char *name;
		hrt_abstime after_arming_ms;
		A action;
	} cases[] = {
		{"during spool-up", 500, A::Disarm},
		{"within the lockdown time", 3900, A::Disarm},
		{"after the lockdown time", 4000, A::Terminate},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Failsafe fresh{nullptr};
		failsafe_flags_s f = flags;
		FailsafeBase::State s = state;
		// The first update has to see the vehicle disarmed, so that the next one sees it being
		// armed and the time since arming starts there.
		s.armed = false;
		hrt_abstime t = start;
		fresh.update(t, s, false, false, f);
		s.armed = true;
		t += cycle;
		fresh.update(t, s, false, false, f);
		f.fd_critical_failure = true;
		// Jumps straight to the failure without cycles in between, because the time since arming
		// comes from the timestamps. The two outer cases bracket the limit: 3900 ms still disarms,
		// 4000 ms terminates.
		fresh.update(t + c.after_arming_ms * ms, s, false, false, f);
		EXPECT_EQ(fresh.selectedAction(), c.action);
	}
}

TEST_F(FailsafeRun, AnEscThatFailsToArmDisarmsOnlyDuringSpoolUp)
{
	state.armed = false;
	// Shows the failsafe a disarmed vehicle first, so the next cycle is the moment of arming.
	cycleOnce();
	state.armed = true;
	flags.fd_esc_arming_failure = true;
	runUntil(10);
	EXPECT_EQ(failsafe.selectedAction(), A::Disarm);

	Failsafe late{nullptr};
	late.update(now, state, false, false, flags);   // armed before the failure's window
	flags.fd_esc_arming_failure = false;
	// Clears the flag for one update two seconds later, so that the failure at 2010 ms is a new
	// one, outside the spool-up period.
	late.update(now + 2000 * ms, state, false, false, flags);
	flags.fd_esc_arming_failure = true;
	late.update(now + 2010 * ms, state, false, false, flags);
	EXPECT_EQ(late.selectedAction(), A::None);
}

TEST_F(FailsafeRun, TerminationIsLatched)
{
	configure({{"GF_ACTION", 4}});
	runUntil(1000);
	flags.primary_geofence_breached = true;
	runUntil(1010);
	ASSERT_EQ(failsafe.selectedAction(), A::Terminate);

	// Removes everything that ends other actions at once: the condition clears, the vehicle
	// disarms and the mode changes. Terminate must survive all three.
	flags.primary_geofence_breached = false;
	state.armed = false;
	switchMode(vs::NAVIGATION_STATE_MANUAL);
	runUntil(60000);
	EXPECT_EQ(failsafe.selectedAction(), A::Terminate);
}

TEST_F(FailsafeRun, DisarmedSelectsNothing)
{
	configure({{"NAV_RCL_ACT", 2}});
	state.armed = false;
	flags.manual_control_signal_lost = true;
	flags.battery_warning = battery_status_s::BATTERY_WARNING_EMERGENCY;
	// Twice the default hold delay, so an action that was merely waiting would have appeared by
	// now.
	runUntil(10000);
	EXPECT_EQ(failsafe.selectedAction(), A::None);
}

TEST_F(FailsafeRun, RcLostAtArmingIsIgnoredUntilTheSignalIsSeen)
{
	configure({{"NAV_RCL_ACT", 2}, {"COM_FAIL_ACT_T", 0}});
	state.armed = false;
	flags.manual_control_signal_lost = true;
	runUntil(1000);
	state.armed = true;
	// Four seconds armed with the signal lost and no hold delay: RTL would show at once if the
	// loss counted.
	runUntil(5000);
	EXPECT_EQ(failsafe.selectedAction(), A::None);

	flags.manual_control_signal_lost = false;
	// A single cycle with the signal present is enough to make the next loss count.
	runUntil(5010);
	flags.manual_control_signal_lost = true;
	runUntil(5020);
	EXPECT_EQ(failsafe.selectedAction(), A::RTL);
}

TEST_F(FailsafeRun, RepeatedFailsafesHoldForLess)
{
	configure({{"NAV_RCL_ACT", 3}, {"COM_FAIL_ACT_T", 4}});
	runUntil(1000);
	flags.manual_control_signal_lost = true;
	// Updates at 1000 ms without advancing time, so the 4 s hold ends at exactly 5000 ms. Going
	// through runUntil() alone would start it at 1010 ms.
	cycleOnce();
	runUntil(4990);
	ASSERT_EQ(failsafe.selectedAction(), A::Hold);
	runUntil(5000);
	ASSERT_EQ(failsafe.selectedAction(), A::Land);   // the whole 4 s were used

	flags.manual_control_signal_lost = false;
	runUntil(9000);                                  // refills at a quarter: about 1 s
	ASSERT_EQ(failsafe.selectedAction(), A::None);
	flags.manual_control_signal_lost = true;
	cycleOnce();
	// Four seconds without the failsafe give back about one second, so the hold that starts at
	// 9000 ms ends near 10000 ms. The checks at 9990 and 10020 ms leave a little room for rounding
	// to whole cycles.
	runUntil(9990);
	EXPECT_EQ(failsafe.selectedAction(), A::Hold);
	runUntil(10020);
	EXPECT_EQ(failsafe.selectedAction(), A::Land);
}

TEST_F(FailsafeRun, AConditionThatClearsDuringTheHoldEndsTheHold)
{
	configure({{"NAV_RCL_ACT", 3}});
	runUntil(1000);
	flags.manual_control_signal_lost = true;
	runUntil(2000);
	ASSERT_EQ(failsafe.selectedAction(), A::Hold);

	// A warning stays, but nothing is left to hold for.
	flags.manual_control_signal_lost = false;
	// Set in the same cycle in which the signal returns, so the selected action goes from Hold
	// straight to Warn and never passes through None. A remaining warning must not keep the old
	// hold or its pending landing alive.
	flags.battery_warning = battery_status_s::BATTERY_WARNING_LOW;
	runUntil(2010);
	EXPECT_EQ(failsafe.selectedAction(), A::Warn);
	EXPECT_EQ(failsafe.delayedAction(), A::None);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_POSCTL);
}

TEST_F(FailsafeRun, AReturnStaysAfterTheSignalUntilTheModeChanges)
{
	configure({{"NAV_RCL_ACT", 2}, {"COM_FAIL_ACT_T", 0}});
	runUntil(1000);
	flags.manual_control_signal_lost = true;
	runUntil(1010);
	flags.manual_control_signal_lost = false;
	runUntil(3000);
	// Action 2 of NAV_RCL_ACT clears on a mode change or on disarming, not when the signal
	// returns.
	EXPECT_EQ(failsafe.selectedAction(), A::RTL);

	switchMode(vs::NAVIGATION_STATE_ALTCTL);
	// None and not Warn as in the takeover tests, because the condition itself is already gone.
	EXPECT_EQ(failsafe.selectedAction(), A::None);
	EXPECT_EQ(navState(), vs::NAVIGATION_STATE_ALTCTL);
}

TEST_F(FailsafeRun, AnOrbitIsNotResumedAfterAFailsafe)
{
	configure({{"NAV_RCL_ACT", 2}, {"COM_FAIL_ACT_T", 0}});
	state.user_intended_mode = vs::NAVIGATION_STATE_ORBIT;
	runUntil(1000);
	flags.manual_control_signal_lost = true;
	runUntil(1010);
	ASSERT_EQ(failsafe.selectedAction(), A::RTL);
	// The intention is checked one cycle after the return was selected. A mission would keep its
	// mode here; an orbit is replaced by loiter.
	runUntil(1020);
	EXPECT_EQ(state.user_intended_mode, vs::NAVIGATION_STATE_AUTO_LOITER);
}

TEST_F(FailsafeRun, TheOperatorIsToldOncePerEscalation)
{
	configure({{"NAV_RCL_ACT", 2}});
	// Both readers are created before the loss, and records() hands over what arrived since the
	// previous call. The checks for an empty result depend on that, so each call also consumes the
	// records.
	tav_test::TopicReader<event_s> events{ORB_ID(event)};
	tav_test::TopicReader<mavlink_log_s> texts{ORB_ID(mavlink_log)};
	runUntil(1000);
	flags.manual_control_signal_lost = true;
	runUntil(1010);

	std::vector<event_s> e = events.records();
	std::vector<mavlink_log_s> t = texts.records();
	ASSERT_EQ(e.size(), 1u);
	EXPECT_EQ(e[0].id, 30481910u);
	const uint32_t posctl = mode_util::getCustomMode(vs::NAVIGATION_STATE_POSCTL);
	// The event's arguments are packed bytes, low byte first: four for the mode, one for the
	// pending action, two for the 5 seconds of hold and one for the cause. A mode value of
	// 0x00010203 would appear as 3, 2, 1, 0.
	const uint8_t hold_args[] = {uint8_t(posctl), uint8_t(posctl >> 8), uint8_t(posctl >> 16), uint8_t(posctl >> 24),
				     uint8_t(A::RTL), 5, 0, uint8_t(FailsafeBase::Cause::ManualControlLoss)
				    };
	// Compares just the eight bytes filled by this event. Vectors make a mismatch print its
	// contents.
	EXPECT_EQ(std::vector<uint8_t>(e[0].arguments, e[0].arguments + sizeof(hold_args)),
		  std::vector<uint8_t>(hold_args, hold_args + sizeof(hold_args)));
	ASSERT_EQ(t.size(), 1u);
	// The trailing tab is part of the published text, so an exact comparison has to include it.
	EXPECT_STREQ(t[0].text, "Failsafe activated, entering Hold for 5 seconds\t");
	EXPECT_EQ(t[0].severity, MAVLINK_LOG_SEVERITY_CRITICAL);

	runUntil(5000);
	// Still holding at 5000 ms: nothing changed, so nothing is repeated.
	EXPECT_TRUE(events.records().empty());
	runUntil(6010);   // Hold -> RTL is more severe: told again
	e = events.records();
	t = texts.records();
	ASSERT_EQ(e.size(), 1u);
	EXPECT_EQ(e[0].id, 26528394u);
	// Byte 4 follows the four mode bytes, as in the hold event above.
	EXPECT_EQ(e[0].arguments[4], uint8_t(A::RTL));
	ASSERT_EQ(t.size(), 1u);
	EXPECT_STREQ(t[0].text, "Failsafe activated\t");

	// A new warning repeats the current action's report.
	flags.battery_warning = battery_status_s::BATTERY_WARNING_LOW;
	runUntil(6020);
	e = events.records();
	ASSERT_EQ(e.size(), 1u);
	EXPECT_EQ(e[0].id, 26528394u);
	// One cycle later the same warning is no longer new and stays silent.
	runUntil(6030);
	EXPECT_TRUE(events.records().empty());

	// A warning alone, of its own cause.

	Failsafe other{nullptr};
	// Keeps the low battery and restores the signal, so the warning is the single condition a new
	// failsafe sees. Its event has an id of its own, different from those for a hold and for an
	// action.
	failsafe_flags_s f = flags;
	f.manual_control_signal_lost = false;
	other.update(now, state, false, false, f);
	e = events.records();
	ASSERT_EQ(e.size(), 1u);
	EXPECT_EQ(e[0].id, 28993875u);
}

// A rule set given by the test, for the slot table itself.
class ScriptedFailsafe : public FailsafeBase
{
public:
	ScriptedFailsafe() : FailsafeBase(nullptr) {}

	struct Report {
		int id;
		A action;
	};
	// Stays as it is between updates, so a test changes the rules by editing this list before the
	// next update.
	std::vector<Report> reports;

protected:
	// Called during update(). It reports the list in order, which matters when the table is full:
	// later entries have to compete with those already stored. Takeover is ruled out, so severity
	// alone decides the selection.
	void checkStateAndMode(const hrt_abstime &, const State &, const failsafe_flags_s &) override
	{
		for (const Report &r : reports) {
			checkFailsafe(r.id, false, true, Options(r.action).allowUserTakeover(UserTakeoverAllowed::Never));
		}
	}

	// Returning None keeps mode requirements out of the result, leaving just the scripted reports.
	Action checkModeFallback(const failsafe_flags_s &, uint8_t) const override { return Action::None; }
};

TEST_F(FailsafeRun, AFullSlotTableGivesWayToAMoreSevereAction)
{
	ScriptedFailsafe scripted;

	for (int i = 0; i < FailsafeBase::max_num_actions; i++) {
		// Fills the table exactly, with one Hold and Warn in the other slots. The ids run from 0
		// to max_num_actions - 1 and must stay below 20, or they would clash with the two added
		// later.
		scripted.reports.push_back({i, i == 0 ? A::Hold : A::Warn});
	}

	scripted.update(now, state, false, false, flags);
	ASSERT_EQ(scripted.selectedAction(), A::Hold);

	// Reported last, when no slot is free. Land can only be selected if it displaces a less severe
	// entry, and it is selected in this same update.
	scripted.reports.push_back({20, A::Land});
	scripted.update(now + cycle, state, false, false, flags);
	EXPECT_EQ(scripted.selectedAction(), A::Land);

	// Nothing less severe than the new one is left: dropped.
	for (auto &r : scripted.reports) {
		r.action = A::Terminate;
	}

	// Disarm ranks below Terminate, so it finds no slot to take over and the selection stays at
	// Terminate.
	scripted.reports.push_back({21, A::Disarm});
	scripted.update(now + 2 * cycle, state, false, false, flags);
	EXPECT_EQ(scripted.selectedAction(), A::Terminate);
}

TEST_F(FailsafeRun, ParameterMapsCoverEveryValue)
{
	const struct {
		const char *name;
		Options (*map)(int32_t);
		// The index is the value plus one: GF_ACTION 3 is read from expected[4], RTL. The values
		// at both ends lie outside the defined options and check what an unknown setting falls
		// back to.
		A expected[9];   // values -1 .. 7
	} maps[] = {
		{"NAV_RCL_ACT", Failsafe::fromNavDllOrRclActParam, {A::None, A::None, A::Hold, A::RTL, A::Land, A::None, A::Terminate, A::Disarm, A::None}},
		{"GF_ACTION", Failsafe::fromGfActParam, {A::Warn, A::None, A::Warn, A::Hold, A::RTL, A::Terminate, A::Land, A::Warn, A::Warn}},
		{"COM_ACT_FAIL_ACT", Failsafe::fromActuatorFailureActParam, {A::Warn, A::Warn, A::Hold, A::Land, A::RTL, A::Terminate, A::Warn, A::Warn, A::Warn}},
		{"COM_IMB_PROP_ACT", Failsafe::fromImbalancedPropActParam, {A::None, A::Warn, A::RTL, A::Land, A::None, A::None, A::None, A::None, A::None}},
		{"COM_QC_ACT", Failsafe::fromQuadchuteActParam, {A::Warn, A::RTL, A::Land, A::Hold, A::Warn, A::Warn, A::Warn, A::Warn, A::Warn}},
	};

	for (const auto &m : maps) {
		for (int32_t v = -1; v <= 7; v++) {
			EXPECT_EQ(m.map(v).action, m.expected[v + 1]) << m.name << " " << v;
		}
	}

	using C = FailsafeBase::ClearCondition;
	using T = FailsafeBase::UserTakeoverAllowed;
	// Beyond the action itself, these check the clearing and takeover rules that the tests above
	// depend on, such as the return that outlasts the signal and the latched termination.
	EXPECT_EQ(Failsafe::fromNavDllOrRclActParam(2).clear_condition, C::OnModeChangeOrDisarm);
	EXPECT_EQ(Failsafe::fromNavDllOrRclActParam(5).clear_condition, C::Never);
	EXPECT_EQ(Failsafe::fromNavDllOrRclActParam(5).allow_user_takeover, T::Never);
	EXPECT_EQ(Failsafe::fromNavDllOrRclActParam(6).allow_user_takeover, T::Never);
	EXPECT_EQ(Failsafe::fromGfActParam(2).allow_user_takeover, T::AlwaysModeSwitchOnly);
	EXPECT_EQ(Failsafe::fromGfActParam(4).clear_condition, C::Never);

	const uint8_t crit = battery_status_s::BATTERY_WARNING_CRITICAL;
	const uint8_t emer = battery_status_s::BATTERY_WARNING_EMERGENCY;
	// Indexed by the parameter value. Only value 3 tells the two levels apart: it returns at
	// critical and lands at emergency.
	const A at_critical[] = {A::Warn, A::RTL, A::Land, A::RTL};
	const A at_emergency[] = {A::Warn, A::RTL, A::Land, A::Land};

	for (int32_t v = 0; v <= 3; v++) {
		EXPECT_EQ(Failsafe::fromBatteryWarningActParam(v, crit).action, at_critical[v]) << v;
		EXPECT_EQ(Failsafe::fromBatteryWarningActParam(v, emer).action, at_emergency[v]) << v;
		// A low battery warns whatever the parameter says.
		EXPECT_EQ(Failsafe::fromBatteryWarningActParam(v, battery_status_s::BATTERY_WARNING_LOW).action, A::Warn) << v;
	}
}

} // namespace

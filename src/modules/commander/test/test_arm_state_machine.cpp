// The arming state machine: the transition table, the checks on arming,
// HIL, the reasons and the texts and events of a denial.
#include "arm_state_machine.hpp"
#include "fake_arming_checks.hpp"

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <tav_test/topic_bus.h>
#include <uORB/topics/event.h>
#include <uORB/topics/mavlink_log.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

::testing::Environment *const g_bus = ::testing::AddGlobalTestEnvironment(new tav_test::BusEnvironment());

using vs = vehicle_status_s;
using R = events::tav::enums::arm_disarm_reason_t;

constexpr uint8_t INIT = vs::ARMING_STATE_INIT;
constexpr uint8_t STBY = vs::ARMING_STATE_STANDBY;
constexpr uint8_t ARMD = vs::ARMING_STATE_ARMED;
constexpr uint8_t SERR = vs::ARMING_STATE_STANDBY_ERROR;
constexpr uint8_t SHUT = vs::ARMING_STATE_SHUTDOWN;
constexpr uint8_t IAR = vs::ARMING_STATE_IN_AIR_RESTORE;

// Gives each test a new state machine, status and checks, with topic readers that start out
// drained.
struct Fixture : public ::testing::Test {
	Fixture()
	{
		status.nav_state = vs::NAVIGATION_STATE_POSCTL;
		// Discards records already on the bus, so that a test sees only what it causes itself.
		logs.records();
		events.records();
	}

	// Puts the machine and the status message into the same starting state before asking for the
	// transition, since each holds its own copy. Other status fields, such as nav_state, hil_state
	// and the recorded reasons, carry over from one call to the next within a test.
	int8_t request(uint8_t from, uint8_t to, bool run_checks = true, R reason = R::command_external)
	{
		machine.forceArmState(from);
		status.arming_state = from;
		return machine.arming_state_transition(status, to, armed, checks, run_checks, &log_pub, reason);
	}

	// The texts sent since the last call.
	std::string texts()
	{
		std::string out;

		for (const mavlink_log_s &l : logs.records()) {
			out += l.text;
			out += '|';
		}

		return out;
	}

	ArmStateMachine machine;
	vehicle_status_s status{};
	actuator_armed_s armed{};
	FakeArmingChecks checks;
	orb_advert_t log_pub{nullptr};
	tav_test::TopicReader<mavlink_log_s> logs{ORB_ID(mavlink_log)};
	tav_test::TopicReader<event_s> events{ORB_ID(event)};
};

// Tries all 36 pairs with passing checks and HIL off, so the table alone decides. For example, row
// 2 (ARMED) is "-yy--y": arming is accepted from STANDBY and IN_AIR_RESTORE and refused from INIT.
// Row 5 has no 'y', so no other state leads to IN_AIR_RESTORE.
TEST_F(Fixture, EveryPairOfStatesFollowsTheTable)
{
	// Rows: new state; columns: current state (INIT, STANDBY, ARMED, STANDBY_ERROR, SHUTDOWN, IN_AIR_RESTORE).
	const char *const allowed[vs::ARMING_STATE_MAX] = {
		"yy-y--", "yyy---", "-yy--y", "yyyy--", "yy-yy-", "------",
	};

	for (uint8_t to = 0; to < vs::ARMING_STATE_MAX; to++) {
		for (uint8_t from = 0; from < vs::ARMING_STATE_MAX; from++) {
			const std::string pair = std::string(ArmStateMachine::getArmStateName(from)) + " -> "
						 + ArmStateMachine::getArmStateName(to);
			const int8_t result = request(from, to);

			// Handled before the table is read, so the characters on its diagonal have no effect:
			// asking for the current state returns 0 and reports nothing.
			if (from == to) {
				EXPECT_EQ(result, 0) << pair;
				EXPECT_EQ(texts(), "") << pair;
				EXPECT_TRUE(events.records().empty()) << pair;

			} else if (allowed[to][from] == 'y') {
				EXPECT_EQ(result, 1) << pair;
				EXPECT_EQ(machine.getArmState(), to) << pair;
				EXPECT_EQ(status.arming_state, to) << pair;
				EXPECT_EQ(texts(), "") << pair;

			} else {
				EXPECT_EQ(result, -1) << pair;
				EXPECT_EQ(machine.getArmState(), from) << pair;
				// The tab belongs to the text that is sent; the bar is the separator added by
				// texts().
				EXPECT_EQ(texts(), "Transition denied: " + std::string(ArmStateMachine::getArmStateName(from))
					  + " to " + ArmStateMachine::getArmStateName(to) + "\t|") << pair;
				const std::vector<event_s> e = events.records();
				ASSERT_EQ(e.size(), 1u) << pair;
				EXPECT_EQ(e[0].id, 29684317u);
				EXPECT_EQ(e[0].log_levels, 0x22u);
				// The arguments are the raw state numbers, the current state first and the
				// requested one second.
				EXPECT_EQ(e[0].arguments[0], from);
				EXPECT_EQ(e[0].arguments[1], to);
			}
		}
	}
}

// Each case gives the expected result, the number of check runs and the lockdown flag. Where the
// checks must be skipped, they are set to deny, so an unwanted run would turn the expected 1 into
// -1. The INIT case has passing checks and still fails with no run, which shows that the table is
// consulted first.
TEST_F(Fixture, ArmingRunsTheChecksExceptWhereItMustNot)
{
	const struct {
		const char *name;
		uint8_t from;
		bool run_checks;
		bool hil;
		bool checks_allow;
		int8_t result;
		int check_runs;
		bool lockdown;
	} cases[] = {
		{"checks pass", STBY, true, false, true, 1, 1, false},
		{"checks deny, silently", STBY, true, false, false, -1, 1, false},
		{"checks skipped by the caller", STBY, false, false, false, 1, 0, false},
		{"in-air restore arms without checks", IAR, true, false, false, 1, 0, false},
		{"HIL arms without checks, in lockdown", STBY, true, true, false, 1, 0, true},
		{"not allowed from INIT: no checks run", INIT, true, false, true, -1, 0, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh object resets the run counter and the forced flag, so each case counts from 0.
		checks = FakeArmingChecks{};
		checks.valid = c.checks_allow;
		// Clears the lockdown flag that an earlier case may have set.
		armed = actuator_armed_s{};
		status.hil_state = c.hil ? vs::HIL_STATE_ON : vs::HIL_STATE_OFF;
		status.armed_time = 123;   // a denial leaves it alone
		emu::clock_advance(1000);

		EXPECT_EQ(request(c.from, ARMD, c.run_checks), c.result);
		EXPECT_EQ(checks.runs, c.check_runs);
		// Every request that runs the checks makes them report, changed or not.
		EXPECT_EQ(checks.last_forced, c.check_runs == 1);
		EXPECT_EQ(armed.lockdown, c.lockdown);
		// An exact comparison works because the emulated clock does not move between the request
		// and this line.
		EXPECT_EQ(status.armed_time, c.result == 1 ? hrt_absolute_time() : 123u);

		if (c.result == -1 && c.check_runs == 1) {
			EXPECT_EQ(texts(), "") << "the checks report the reasons themselves";
		}

		// Drops the denial text of the INIT case, which the condition above does not examine.
		texts();
	}
}

TEST_F(Fixture, ChecksMustAllowTheCurrentNavigationState)
{
	// Clears one bit and leaves the rest set, so the same request is denied in AUTO_MISSION and
	// accepted in POSCTL; only nav_state differs.
	checks.can_arm = ~mode_util::getModeGroup(vs::NAVIGATION_STATE_AUTO_MISSION);
	status.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	EXPECT_EQ(request(STBY, ARMD), -1);
	status.nav_state = vs::NAVIGATION_STATE_POSCTL;
	EXPECT_EQ(request(STBY, ARMD), 1);
}

TEST_F(Fixture, HilAcceptsStandbyFromAnyStateAndLeavesStandbyError)
{
	status.hil_state = vs::HIL_STATE_ON;

	// The table already allows ARMED to STANDBY; the other three are refused without HIL, so they
	// show the exception.
	for (uint8_t from : {ARMD, SHUT, IAR, SERR}) {
		EXPECT_EQ(request(from, STBY), 1) << int(from);
		EXPECT_EQ(machine.getArmState(), STBY);
	}

	EXPECT_EQ(texts(), "");

	// The table judges the request from STANDBY_ERROR; the state still becomes STANDBY.
	EXPECT_EQ(request(SERR, ARMD, false), -1);
	EXPECT_EQ(machine.getArmState(), STBY);
	// The text names Standby as the current state, although the request was made from
	// STANDBY_ERROR, because the state has already changed when the denial is reported.
	EXPECT_EQ(texts(), "Transition denied: Standby to Armed\t|");
}

TEST_F(Fixture, ReasonsAreRecordedOnArmingAndDisarmingOnly)
{
	EXPECT_EQ(request(STBY, ARMD, false, R::rc_switch), 1);
	EXPECT_EQ(status.latest_arming_reason, static_cast<uint8_t>(R::rc_switch));
	EXPECT_EQ(request(ARMD, STBY, false, R::auto_disarm_land), 1);
	EXPECT_EQ(status.latest_disarming_reason, static_cast<uint8_t>(R::auto_disarm_land));
	EXPECT_EQ(status.armed_time, 0u);
	// Leaving STANDBY for SHUTDOWN neither arms nor disarms, so its reason is passed in but both
	// recorded reasons stay as they were.
	EXPECT_EQ(request(STBY, SHUT, false, R::shutdown), 1);
	EXPECT_EQ(status.latest_arming_reason, static_cast<uint8_t>(R::rc_switch));
	EXPECT_EQ(status.latest_disarming_reason, static_cast<uint8_t>(R::auto_disarm_land));
}

TEST_F(Fixture, AStateOutsideTheTableIsDenied)
{
	// 6 is the first number after the last state and 200 lies far beyond; neither may be used as
	// an index into the table.
	EXPECT_EQ(request(STBY, 6), -1);
	EXPECT_EQ(request(STBY, 200), -1);
	EXPECT_EQ(machine.getArmState(), STBY);
	EXPECT_EQ(texts(), "Transition denied: Standby to Unknown\t|Transition denied: Standby to Unknown\t|");
}

TEST(ArmDisarmReason, Texts)
{
	// The position is the numeric value of the reason, so reordering the enumeration breaks this
	// test.
	const char *const texts[] = {
		"", "RC", "RC (switch)", "internal command", "external command", "mission start", "landing",
		"auto preflight disarming", "kill-switch", "lockdown", "failure detector", "shutdown request",
		"unit tests", "RC (button)", "failsafe", "",
	};

	for (uint8_t r = 0; r < 16; r++) {
		EXPECT_STREQ(armDisarmReasonText(static_cast<R>(r)), texts[r]) << int(r);
	}

	EXPECT_STREQ(armDisarmReasonText(static_cast<R>(255)), "");
}

TEST(ArmStateName, Names)
{
	const char *const names[] = {"Init", "Standby", "Armed", "Standby error", "Shutdown", "In-air restore", "Unknown"};

	// The seventh name, at index 6, checks the fallback for a number that is not a state.
	for (uint8_t s = 0; s < 7; s++) {
		EXPECT_STREQ(ArmStateMachine::getArmStateName(s), names[s]);
	}
}

} // namespace

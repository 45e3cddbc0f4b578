// The user's mode intention: acceptance while armed, the POSCTL fallback
// and the state the intention returns to after disarming.
#include "UserModeIntention.hpp"
#include "fake_arming_checks.hpp"

#include <parameters/param.h>

#include <gtest/gtest.h>

namespace
{

using vs = vehicle_status_s;

struct ModeIntention : public ::testing::Test {
	static void SetUpTestSuite() { param_init(); }
	// The members are built before this body runs, so the reset here comes too late for whatever
	// the intention reads while being constructed. The destructor's reset covers that by leaving
	// defaults for the next test.
	ModeIntention() { param_reset_all(); }
	~ModeIntention() override { param_reset_all(); }

	void setPosctlNavl(int32_t v)
	{
		ASSERT_EQ(param_set(param_find_no_notification("COM_POSCTL_NAVL"), &v), 0);
		// The intention has to reread its parameters, or a case would run with the value of the
		// case before.
		intention.updateParams();
	}

	// The intention is built from the status and the checks, so they are declared first. Tests
	// alter both afterwards and expect the next change() to follow.
	vehicle_status_s status{};
	FakeArmingChecks checks;
	UserModeIntention intention{nullptr, status, checks};
};

TEST_F(ModeIntention, StartsInLoiterWithoutAChange)
{
	// Loiter is the starting value, not a request, so neither change flag is set.
	EXPECT_EQ(intention.get(), vs::NAVIGATION_STATE_AUTO_LOITER);
	EXPECT_FALSE(intention.everHadModeChange());
	EXPECT_FALSE(intention.getHadModeChangeAndClear());
}

TEST_F(ModeIntention, ArmedChangesNeedTheModeToRun)
{
	// Starts from every mode and takes out the groups of POSCTL and mission, which leaves ALTCTL
	// available as the fallback; the second mask removes that as well.
	const NavModes no_position = ~(mode_util::getModeGroup(vs::NAVIGATION_STATE_POSCTL)
				       | mode_util::getModeGroup(vs::NAVIGATION_STATE_AUTO_MISSION));
	const NavModes neither = no_position & ~mode_util::getModeGroup(vs::NAVIGATION_STATE_ALTCTL);

	const struct {
		const char *name;
		bool armed;
		NavModes can_run;
		int32_t posctl_navl;
		uint8_t state;
		bool allow_fallback;
		bool force;
		bool accepted;
	} cases[] = {
		{"disarmed: anything goes", false, NavModes::None, 0, vs::NAVIGATION_STATE_AUTO_MISSION, false, false, true},
		{"armed, mode can run", true, NavModes::All, 0, vs::NAVIGATION_STATE_AUTO_MISSION, false, false, true},
		{"armed, mode cannot run", true, no_position, 0, vs::NAVIGATION_STATE_AUTO_MISSION, true, false, false},
		{"armed, forced", true, NavModes::None, 0, vs::NAVIGATION_STATE_AUTO_MISSION, false, true, true},
		{"POSCTL falls back to ALTCTL", true, no_position, 0, vs::NAVIGATION_STATE_POSCTL, true, false, true},
		{"POSCTL without fallback", true, no_position, 0, vs::NAVIGATION_STATE_POSCTL, false, false, false},
		{"POSCTL, ALTCTL cannot run either", true, neither, 0, vs::NAVIGATION_STATE_POSCTL, true, false, false},
		{"POSCTL, loss response is land", true, no_position, 1, vs::NAVIGATION_STATE_POSCTL, true, false, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		setPosctlNavl(c.posctl_navl);
		status.arming_state = c.armed ? vs::ARMING_STATE_ARMED : vs::ARMING_STATE_STANDBY;
		checks.can_run = c.can_run;
		// Forced, so each case begins in STAB whatever can run. A refused request must then leave
		// STAB in place.
		ASSERT_TRUE(intention.change(vs::NAVIGATION_STATE_STAB, false, true));
		// Drops the flag raised by the forced change; otherwise the expectation below would see it
		// even when the tested request is refused.
		intention.getHadModeChangeAndClear();

		EXPECT_EQ(intention.change(c.state, c.allow_fallback, c.force), c.accepted);
		EXPECT_TRUE(intention.everHadModeChange());
		EXPECT_EQ(intention.getHadModeChangeAndClear(), c.accepted);
		// An accepted fallback keeps POSCTL as the intention: ALTCTL being able to run only
		// decides the acceptance and does not replace the requested state.
		EXPECT_EQ(intention.get(), c.accepted ? c.state : vs::NAVIGATION_STATE_STAB);
	}
}

TEST_F(ModeIntention, AnInvalidReportRunsNothingWhileArmed)
{
	status.arming_state = vs::ARMING_STATE_ARMED;
	checks.valid = false;
	EXPECT_FALSE(intention.change(vs::NAVIGATION_STATE_MANUAL));
	EXPECT_FALSE(intention.getHadModeChangeAndClear());
	// A refused request still counts as an attempt here, while the flag that is read and cleared
	// stays down.
	EXPECT_TRUE(intention.everHadModeChange());
}

TEST_F(ModeIntention, DisarmingReturnsToTheLastModeThatAllowsArming)
{
	const struct {
		const char *name;
		uint8_t path[3];   // states asked for in order (0xff: none)
		uint8_t after_disarm;
	} cases[] = {
		{"RTL from the start: loiter", {vs::NAVIGATION_STATE_AUTO_RTL, 0xff, 0xff}, vs::NAVIGATION_STATE_AUTO_LOITER},
		{"POSCTL then land", {vs::NAVIGATION_STATE_POSCTL, vs::NAVIGATION_STATE_AUTO_LAND, 0xff}, vs::NAVIGATION_STATE_POSCTL},
		{"mission, orbit, descend", {vs::NAVIGATION_STATE_AUTO_MISSION, vs::NAVIGATION_STATE_ORBIT, vs::NAVIGATION_STATE_DESCEND}, vs::NAVIGATION_STATE_AUTO_MISSION},
		{"land then STAB", {vs::NAVIGATION_STATE_AUTO_LAND, vs::NAVIGATION_STATE_STAB, 0xff}, vs::NAVIGATION_STATE_STAB},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vehicle_status_s s{};
		// A new object per case starts in loiter with no remembered mode, so the path of one case
		// cannot decide the result of the next.
		UserModeIntention fresh{nullptr, s, checks};

		for (uint8_t state : c.path) {
			if (state != 0xff) {
				ASSERT_TRUE(fresh.change(state));
				EXPECT_EQ(fresh.get(), state);
			}
		}

		// For mission, orbit, descend the last two are passed over and mission comes back. With
		// RTL alone there is no earlier request to return to, so the starting loiter is used.
		fresh.onDisarm();
		EXPECT_EQ(fresh.get(), c.after_disarm);
	}
}

} // namespace

// The take-off sequence on explicit microsecond times: spool-up after arming,
// ready, the climb-speed ramp, flight, landing and disarming.

#include <Takeoff.hpp>

#include <gtest/gtest.h>

namespace
{

constexpr hrt_abstime STEP_US = 10000;
constexpr float STEP_S = 0.01f;
constexpr float DESIRED_VZ = 1.5f;

class TakeoffTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		takeoff.setSpoolupTime(1.f);
		takeoff.setTakeoffRampTime(3.f);
		takeoff.generateInitialRampValue(4.f);
	}

	// One cycle at `now`, the ramp moved with it; returns the climb limit.
	float cycle(bool armed, bool landed, bool want_takeoff, bool skip = false)
	{
		takeoff.updateTakeoffState(armed, landed, want_takeoff, DESIRED_VZ, skip, now);
		const float limit = takeoff.updateRamp(STEP_S, DESIRED_VZ);
		now += STEP_US;
		return limit;
	}

	TakeoffHandling takeoff;
	hrt_abstime now{5000000};
};

TEST_F(TakeoffTest, FromDisarmedThroughSpoolUpAndRampToFlightAndBack)
{
	const float vz_init = -9.80665f / 4.f;  // -2.45 m/s: no thrust at the start

	EXPECT_FLOAT_EQ(cycle(false, true, true), vz_init);
	EXPECT_EQ(takeoff.getTakeoffState(), TakeoffState::disarmed);

	// Armed at t0: the motors spool up for 1 s, a take-off wish waits.
	const hrt_abstime t0 = now;

	while (now < t0 + 1000000) {
		EXPECT_FLOAT_EQ(cycle(true, true, true), vz_init);
		ASSERT_EQ(takeoff.getTakeoffState(), TakeoffState::spoolup) << (now - t0);
	}

	// At exactly 1 s: ready, and with the wish standing the ramp starts at once.
	takeoff.updateTakeoffState(true, true, false, DESIRED_VZ, false, now);
	EXPECT_EQ(takeoff.getTakeoffState(), TakeoffState::ready_for_takeoff);
	EXPECT_FLOAT_EQ(takeoff.updateRamp(STEP_S, DESIRED_VZ), vz_init);
	now += STEP_US;

	for (int i = 0; i < 50; i++) {
		EXPECT_FLOAT_EQ(cycle(true, true, false), vz_init);
		ASSERT_EQ(takeoff.getTakeoffState(), TakeoffState::ready_for_takeoff);
	}

	// The ramp: linear from vz_init to the desired speed over 3 s.
	for (int i = 1; i < 300; i++) {
		const float limit = cycle(true, i < 100, true);
		ASSERT_EQ(takeoff.getTakeoffState(), TakeoffState::rampup) << i;
		EXPECT_NEAR(limit, vz_init + (i / 300.f) * (DESIRED_VZ - vz_init), 1e-4) << i;
	}

	// 3 s of steps make the progress 1, give or take the rounding of the
	// sum: the desired speed then, and flight from the update after.
	EXPECT_NEAR(cycle(true, false, true), DESIRED_VZ, 1e-4);
	EXPECT_EQ(takeoff.getTakeoffState(), TakeoffState::rampup);
	int steps = 0;

	while (takeoff.getTakeoffState() != TakeoffState::flight && steps < 5) {
		EXPECT_FLOAT_EQ(cycle(true, false, true), DESIRED_VZ);
		steps++;
	}

	EXPECT_LE(steps, 2);
	EXPECT_EQ(takeoff.getTakeoffState(), TakeoffState::flight);
	EXPECT_FLOAT_EQ(cycle(true, false, true), DESIRED_VZ);

	// Landed: ready again, a new take-off ramps again.
	cycle(true, true, false);
	EXPECT_EQ(takeoff.getTakeoffState(), TakeoffState::ready_for_takeoff);
	EXPECT_NEAR(cycle(true, true, true), vz_init + (1 / 300.f) * (DESIRED_VZ - vz_init), 1e-4);
	EXPECT_EQ(takeoff.getTakeoffState(), TakeoffState::rampup);

	// Disarmed from anywhere; arming again spools up again.
	cycle(false, true, true);
	EXPECT_EQ(takeoff.getTakeoffState(), TakeoffState::disarmed);
	cycle(true, true, true);
	EXPECT_EQ(takeoff.getTakeoffState(), TakeoffState::spoolup);
}

TEST_F(TakeoffTest, ShortCutsInOneUpdate)
{
	// Skipping the take-off: flight as soon as armed, disarmed when not.
	cycle(true, true, false, true);
	EXPECT_EQ(takeoff.getTakeoffState(), TakeoffState::flight);
	cycle(false, true, false, true);
	EXPECT_EQ(takeoff.getTakeoffState(), TakeoffState::disarmed);

	// Without a spool-up time (a negative one counts as none) one update
	// goes from disarmed to the ramp.
	takeoff.setSpoolupTime(-1.f);
	cycle(true, true, true);
	EXPECT_EQ(takeoff.getTakeoffState(), TakeoffState::rampup);

	// A ramp time no longer than the step finishes the ramp at once.
	takeoff.setTakeoffRampTime(0.f);
	EXPECT_FLOAT_EQ(cycle(true, false, true), DESIRED_VZ);
	cycle(true, false, true);
	EXPECT_EQ(takeoff.getTakeoffState(), TakeoffState::flight);
}

TEST_F(TakeoffTest, InitialRampValueGuardsAgainstAZeroGain)
{
	takeoff.generateInitialRampValue(0.f);
	EXPECT_FLOAT_EQ(cycle(false, true, false), -9.80665f / 0.01f);
}

} // namespace

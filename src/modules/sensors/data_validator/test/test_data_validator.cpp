// The validators' confidence and the group's choice on hand-made sample
// streams: each sensor fault drives the choice to the healthy sensor, is
// reported as the failover state of the failed one, and the choice stays
// with the new sensor once the failed one recovers.

#include "data_validator/DataValidatorGroup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace
{

constexpr uint64_t STEP_US = 4000;   // 250 Hz

// A slightly moving signal, so that healthy sensors never look stale.
void signal(uint64_t k, float out[3])
{
	// Periods of 7, 5 and 3 samples make every axis change from one sample to the next.
	out[0] = 0.01f * static_cast<float>(k % 7);
	out[1] = 0.02f * static_cast<float>(k % 5);
	out[2] = 9.81f + 0.01f * static_cast<float>(k % 3);
}

enum class Fault { None, Silent, Stuck, ErrorCountJump, ErrorCountHuge };

struct Sensor {
	Fault fault{Fault::None};
	uint32_t errors{0};
};

// Feeds both sensors at sample k (time k * STEP_US); a silent sensor sends nothing.
void feed(DataValidatorGroup &g, Sensor s[2], uint64_t k)
{
	for (unsigned i = 0; i < 2; i++) {
		float v[3];
		signal(k, v);

		switch (s[i].fault) {
		case Fault::None: break;

		// This continues the loop over the sensors, not just the switch, so put() is not reached
		// and the validator sees no new timestamp.
		case Fault::Silent: continue;

		case Fault::Stuck: v[0] = 1.f; v[1] = 2.f; v[2] = 3.f; break;

		// Happens once: the count rises by 120 and then stays there, so the following samples are
		// already clean and the sensor starts to recover at once.
		case Fault::ErrorCountJump: s[i].errors += 120; s[i].fault = Fault::None; break;

		case Fault::ErrorCountHuge: s[i].errors = 10001; break;
		}

		g.put(i, k * STEP_US, v, s[i].errors, 50);
	}
}

// Presets -2, which get_best() does not produce, so an index left unwritten would show. The call
// also updates the group's record of choices, so the tests below make it once per sample.
int best(DataValidatorGroup &g, uint64_t k)
{
	int index = -2;
	g.get_best(k * STEP_US, &index);
	return index;
}

struct FaultCase {
	const char *name;
	Fault fault;
	uint32_t flag;
};

class GroupFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(GroupFault, MovesTheChoiceToTheHealthySensorAndStaysThere)
{
	DataValidatorGroup g(2);
	Sensor s[2];
	uint64_t k = 1;

	for (; k < 50; k++) {
		feed(g, s, k);
		ASSERT_EQ(best(g, k), 0) << "equal sensors: the first in order wins";
	}

	EXPECT_EQ(g.failover_count(), 0u);
	EXPECT_EQ(g.failover_index(), -1);

	s[0].fault = GetParam().fault;
	int moved_at = -1;

	// 60 samples span 240 ms, enough for the slowest fault. A silent sensor was last heard at k =
	// 49 and passes the 40 ms time-out at n = 10 (44 ms); a stuck one delivers its 35th identical
	// sample at n = 34.
	for (int n = 0; n < 60; n++, k++) {
		feed(g, s, k);

		// The state is checked at the moment of the switch, because a short fault such as the
		// error count jump clears its flag again within the remaining samples.
		if (best(g, k) == 1 && moved_at < 0) {
			moved_at = n;
			EXPECT_EQ(g.failover_count(), 1u);
			EXPECT_EQ(g.failover_index(), 0);
			EXPECT_EQ(g.failover_state() & GetParam().flag, GetParam().flag);
			EXPECT_EQ(g.get_sensor_state(0) & GetParam().flag, GetParam().flag);
			EXPECT_EQ(g.get_sensor_state(1), DataValidator::ERROR_FLAG_NO_ERROR);
		}
	}

	ASSERT_GE(moved_at, 0) << "the choice never left the failed sensor";

	// Sensor 0 comes back healthy: the choice does not flap back.
	s[0] = Sensor{};
	s[0].errors = GetParam().fault == Fault::ErrorCountHuge ? 0 : s[0].errors;

	// Long enough for the failed sensor to regain full confidence, at about 0.01 per clean sample
	// after an error burst. Both sensors then tie at priority 50, and a tie keeps the current
	// choice.
	for (int n = 0; n < 400; n++, k++) {
		feed(g, s, k);
		ASSERT_EQ(best(g, k), 1) << "sample " << n << " after recovery";
	}

	EXPECT_EQ(g.failover_count(), 1u);
}

// The flags are compared as masks, since a fault may raise others as well. The names become part
// of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, GroupFault, ::testing::Values(
		FaultCase{"time_out", Fault::Silent, DataValidator::ERROR_FLAG_TIMEOUT},
		FaultCase{"stuck_value", Fault::Stuck, DataValidator::ERROR_FLAG_STALE_DATA},
		FaultCase{"error_count_rise", Fault::ErrorCountJump, DataValidator::ERROR_FLAG_HIGH_ERRDENSITY},
		FaultCase{"error_count_beyond_return", Fault::ErrorCountHuge, DataValidator::ERROR_FLAG_HIGH_ERRCOUNT}),
[](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST(DataValidator, StaleAfterTheThirtyFifthIdenticalSampleOfThreeAxes)
{
	DataValidator v;
	const float same[3] {1.f, 2.f, 3.f};
	v.put(1000, same, 0, 50);

	// Each repeat adds one per axis: 34 repeats give 102 only at the 35th sample.
	for (int n = 2; n <= 34; n++) {
		// Sample 34 is the 33rd repeat: 33 * 3 axes = 99, which still passes.
		v.put(1000 + n, same, 0, 50);
		ASSERT_GT(v.confidence(1000 + n), 0.f) << "sample " << n;
	}

	v.put(1035, same, 0, 50);
	EXPECT_EQ(v.confidence(1035), 0.f);
	EXPECT_EQ(v.state(), DataValidator::ERROR_FLAG_STALE_DATA);

	// One differing axis restarts the count.
	const float moved[3] {1.f, 2.f, 3.5f};
	v.put(1036, moved, 0, 50);
	EXPECT_EQ(v.confidence(1036), 1.f);
	EXPECT_EQ(v.state(), DataValidator::ERROR_FLAG_NO_ERROR);
}

TEST(DataValidator, TimesOutAfterFortyMilliseconds)
{
	DataValidator v;
	const float x[3] {1.f, 2.f, 3.f};
	EXPECT_EQ(v.confidence(10), 0.f);
	EXPECT_EQ(v.state(), DataValidator::ERROR_FLAG_NO_DATA);

	v.put(100000, x, 0, 50);
	EXPECT_EQ(v.confidence(140000), 1.f);
	// An age of exactly 40000 us is still good; one microsecond more is not. state() takes no
	// time, so confidence() is called first with the moment to judge.
	EXPECT_EQ(v.confidence(140001), 0.f);
	EXPECT_EQ(v.state(), DataValidator::ERROR_FLAG_TIMEOUT);
}

TEST(DataValidator, ErrorDensityIsClampedAndDecaysOnePercentPerCleanSample)
{
	DataValidator v;
	float x[3] {1.f, 2.f, 3.f};
	v.put(1, x, 0, 50);
	v.put(2, x, 120, 50);
	EXPECT_EQ(v.confidence(2), 0.f);
	EXPECT_EQ(v.state(), DataValidator::ERROR_FLAG_HIGH_ERRDENSITY);

	for (int n = 1; n <= 5; n++) {
		x[0] += 0.1f;
		v.put(2 + static_cast<uint64_t>(n), x, 120, 50);
		// Shows the clamp: a density left at 120 would still be 115 after five clean samples and
		// hold the confidence at 0, whereas from 100 it gives 0.01 up to 0.05.
		EXPECT_NEAR(v.confidence(2 + static_cast<uint64_t>(n)), 0.01f * static_cast<float>(n), 1e-5f);
	}

	EXPECT_EQ(v.state(), DataValidator::ERROR_FLAG_NO_ERROR);
}

TEST(DataValidator, RmsTracksTheDeviationFromTheLowPass)
{
	// Alternating +-a around a constant: the deviation's RMS approaches a.
	DataValidator v;

	for (int n = 0; n < 2000; n++) {
		const float a = (n % 2 == 0) ? 0.5f : -0.5f;
		// Axes 0 and 2 swing in opposite phase and axis 1 stays constant, so each axis must be
		// tracked on its own.
		const float x[3] {5.f + a, 5.f, 5.f - a};
		v.put(1000 + static_cast<uint64_t>(n), x, 0, 50);
	}

	EXPECT_NEAR(v.rms()[0], 0.5f, 0.05f);
	EXPECT_NEAR(v.rms()[1], 0.f, 1e-4f);
	EXPECT_NEAR(v.rms()[2], 0.5f, 0.05f);
}

TEST(DataValidatorGroup, BetterPriorityWinsWithoutCountingAFailover)
{
	DataValidatorGroup g(2);
	float x[3] {1.f, 2.f, 3.f};
	int index = -2;

	g.put(0, 1000, x, 0, 50);
	EXPECT_NE(g.get_best(1000, &index), nullptr);
	EXPECT_EQ(index, 0);

	x[0] = 1.5f;
	g.put(0, 2000, x, 0, 50);
	// Both sensors now have full confidence, so priority 75 beats 50. As the confidence did not
	// drop, this is no failover, and sensor 0, though the previous best, has no error to report.
	g.put(1, 2000, x, 0, 75);
	EXPECT_EQ(g.get_best(2000, &index)[0], 1.5f);
	EXPECT_EQ(index, 1);
	EXPECT_EQ(g.failover_count(), 0u);
	EXPECT_EQ(g.failover_index(), -1);
}

TEST(DataValidatorGroup, NothingUsableGivesNoneAndUnknownIndicesAreFlagged)
{
	DataValidatorGroup g(1);
	int index = -2;
	EXPECT_EQ(g.get_best(1000, &index), nullptr);
	EXPECT_EQ(index, -1);
	EXPECT_EQ(g.get_sensor_state(3), UINT32_MAX);
	EXPECT_EQ(g.get_sensor_priority(3), 0);

	ASSERT_NE(g.add_new_validator(), nullptr);
	g.set_timeout(500000);
	const float x[3] {1.f, 2.f, 3.f};
	g.put(1, 1000, x, 0, 50);
	// The sample is 399 ms old, far beyond the default 40 ms but within the 500 ms set above.
	// Sensor 0 never got data and is passed over.
	EXPECT_NE(g.get_best(400000, &index), nullptr) << "the added validator takes the group time-out";
	EXPECT_EQ(index, 1);
}

} // namespace

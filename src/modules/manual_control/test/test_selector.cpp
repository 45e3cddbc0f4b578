// Source selection between the pilot inputs: the source rule, the time-out
// and which source keeps the choice.

#include "ManualControlSelector.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace
{

using M = manual_control_setpoint_s;
constexpr uint8_t RC = M::SOURCE_RC;
constexpr uint8_t MAV = M::SOURCE_MAVLINK_0;
constexpr uint8_t MAV5 = M::SOURCE_MAVLINK_5;
constexpr uint8_t NONE = M::SOURCE_UNKNOWN;

// One call on the selector and the state expected after it. Times are in milliseconds here and
// become microseconds when the step is played.
struct Step {
	uint64_t now_ms;
	int instance;           // -1: no sample, only the validity check
	uint8_t source;
	int64_t age_ms;         // negative: a sample from the future
	uint8_t chosen;         // chosen source afterwards, NONE: no valid input
	int chosen_instance;
};

struct Case {
	const char *name;
	int32_t rc_in_mode;
	std::vector<Step> steps;
};

TEST(ManualControlSelector, SourceRulesAndTimeOut)
{
	// The steps of a case share one selector, so each expectation depends on the steps before it.
	// The time-out is exclusive: an age of 499 ms is taken and 500 ms is not. In the last case the
	// sample of 1030 keeps RC valid at 1529 (499 ms old) and loses it at 1530.
	const std::vector<Case> cases = {
		{"RC only", 0, {{1000, 1, MAV, 0, NONE, -1}, {1010, 0, RC, 0, RC, 0}, {1020, 1, MAV, 0, RC, 0}}},
		{"MAVLink only", 1, {{1000, 0, RC, 0, NONE, -1}, {1010, 1, MAV5, 0, MAV5, 1}, {1020, 0, RC, 0, MAV5, 1}}},
		{"any source: the chosen one stays while valid, another takes over after the time-out", 2, {
				{1000, 0, RC, 0, RC, 0}, {1100, 1, MAV, 0, RC, 0}, {1200, 0, RC, 0, RC, 0},
				{1600, 1, MAV, 0, RC, 0},       // RC 400 ms old: still valid
				{1700, 1, MAV, 0, MAV, 1},      // 500 ms: timed out
				{1800, 0, RC, 0, MAV, 1},
			}
		},
		{"first source only, also after it timed out", 3, {
				{1000, 0, RC, 0, RC, 0}, {1100, 1, MAV, 0, RC, 0},
				{2000, -1, NONE, 0, NONE, -1}, {2010, 1, MAV, 0, NONE, -1}, {2020, 0, RC, 0, RC, 0},
			}
		},
		{"first source: MAVLink first", 3, {{1000, 1, MAV, 0, MAV, 1}, {2000, 0, RC, 0, NONE, -1}}},
		{"unknown rule: nothing", 4, {{1000, 0, RC, 0, NONE, -1}, {1010, 1, MAV, 0, NONE, -1}}},
		{"stale and future samples", 2, {
				{1000, 0, RC, 500, NONE, -1}, {1010, 0, RC, -1, NONE, -1},
				{1020, 0, RC, 499, RC, 0}, {1030, 0, RC, 0, RC, 0},
				{1529, -1, NONE, 0, RC, 0}, {1530, -1, NONE, 0, NONE, -1},
			}
		},
	};

	for (const Case &c : cases) {
		// A fresh selector for each case, so no choice carries over; rule 3 in particular
		// remembers its first source even after a time-out.
		ManualControlSelector selector;
		selector.setRcInMode(c.rc_in_mode);
		selector.setTimeout(500000);

		for (size_t i = 0; i < c.steps.size(); i++) {
			const Step &s = c.steps[i];
			const uint64_t now = s.now_ms * 1000;

			// Without a sample only time moves on, which shows that a choice can run out with no
			// new input.
			if (s.instance < 0) {
				selector.updateValidityOfChosenInput(now);

			} else {
				M input{};
				// The subtraction is signed so that a negative age gives a later time: now 1010 ms
				// with age -1 becomes 1011000 us.
				input.timestamp_sample = static_cast<uint64_t>(static_cast<int64_t>(now) - s.age_ms * 1000);
				input.data_source = s.source;
				input.roll = 0.25f;
				selector.updateWithNewInputSample(now, input, s.instance);
			}

			const M &chosen = selector.setpoint();
			EXPECT_EQ(chosen.valid, s.chosen != NONE) << c.name << ", step " << i;
			EXPECT_EQ(selector.instance(), s.chosen_instance) << c.name << ", step " << i;

			// Without a valid choice the remaining setpoint fields are left unchecked; only the
			// valid flag and instance -1 count.
			if (s.chosen != NONE) {
				EXPECT_EQ(chosen.data_source, s.chosen) << c.name << ", step " << i;
				EXPECT_EQ(chosen.roll, 0.25f);
			}
		}
	}
}

TEST(ManualControlSelector, TakenSampleIsStampedNowAndKeepsItsSampleTime)
{
	ManualControlSelector selector;
	selector.setRcInMode(2);
	selector.setTimeout(500000);
	M input{};
	// An old publication time that must not survive: the selector has to replace it with the time
	// of the call, 1000000. The sample time is 100 ms before that, inside the time-out, and must
	// come out unchanged.
	input.timestamp = 5;
	input.timestamp_sample = 900000;
	input.data_source = RC;
	input.throttle = -0.5f;
	selector.updateWithNewInputSample(1000000, input, 2);
	EXPECT_TRUE(selector.setpoint().valid);
	EXPECT_EQ(selector.setpoint().timestamp, 1000000u);
	EXPECT_EQ(selector.setpoint().timestamp_sample, 900000u);
	EXPECT_EQ(selector.setpoint().throttle, -0.5f);
	EXPECT_EQ(selector.instance(), 2);
}

} // namespace

// Debounced state changes, driven by explicit times.

#include <gtest/gtest.h>

#include <initializer_list>

#include <hysteresis/hysteresis.h>

using systemlib::Hysteresis;

namespace
{

// One step of a scenario: a request (or a plain update) and the state after it.
struct Step {
	enum Kind { Request, Update } kind;
	hrt_abstime t_us;
	bool value;     // requested state (for Request)
	bool expected;  // state afterwards
};

void run(Hysteresis &h, std::initializer_list<Step> steps)
{
	for (const Step &s : steps) {
		if (s.kind == Step::Request) {
			h.set_state_and_update(s.value, s.t_us);

		} else {
			h.update(s.t_us);
		}

		EXPECT_EQ(h.get_state(), s.expected) << "at t = " << s.t_us << " us";
	}
}

constexpr hrt_abstime kSecond = 1000000;

} // namespace

TEST(Hysteresis, InitialStateAndZeroDelays)
{
	Hysteresis h_false(false);
	EXPECT_FALSE(h_false.get_state());
	Hysteresis h_true(true);
	EXPECT_TRUE(h_true.get_state());

	// Both times 0: every change is immediate.
	run(h_false, {
		{Step::Request, 0, true, true},
		{Step::Request, 0, false, false},
		{Step::Request, 5, true, true},
	});
}

TEST(Hysteresis, DelayCountsFromTheFirstRequest)
{
	Hysteresis h(false);
	h.set_hysteresis_time_from(false, kSecond);

	run(h, {
		{Step::Request, 0, true, false},
		{Step::Request, kSecond / 2, true, false},
		{Step::Request, 9 * kSecond / 10, true, false},
		{Step::Request, kSecond, true, true},
	});
}

TEST(Hysteresis, CancelledRequestRestartsTheDelay)
{
	Hysteresis h(false);
	h.set_hysteresis_time_from(false, kSecond);

	run(h, {
		{Step::Request, 0, true, false},
		{Step::Request, kSecond / 2, false, false},          // cancels
		{Step::Request, 6 * kSecond / 10, true, false},      // starts anew
		{Step::Update, kSecond, false, false},               // not after the first request
		{Step::Update, 16 * kSecond / 10 - 1, false, false},
		{Step::Update, 16 * kSecond / 10, false, true},      // exactly at the boundary
	});
}

TEST(Hysteresis, EachDirectionHasItsOwnDelay)
{
	Hysteresis h(true);
	h.set_hysteresis_time_from(true, 200);   // true -> false
	h.set_hysteresis_time_from(false, 50);   // false -> true

	run(h, {
		{Step::Request, 1000, false, true},
		{Step::Update, 1199, false, true},
		{Step::Update, 1200, false, false},
		{Step::Request, 1300, true, false},
		{Step::Update, 1349, false, false},
		{Step::Update, 1350, false, true},
		// A request for the current state changes nothing.
		{Step::Request, 1400, true, true},
		{Step::Update, 5000, false, true},
	});
}

TEST(Hysteresis, UpdateWithoutRequestKeepsState)
{
	Hysteresis h(false);
	h.set_hysteresis_time_from(false, 10);
	h.update(100);
	EXPECT_FALSE(h.get_state());

	// Large times near the end of the counter: no overflow in the comparison.
	const hrt_abstime late = UINT64_MAX - 5;
	h.set_state_and_update(true, late);
	EXPECT_FALSE(h.get_state());
	h.update(UINT64_MAX);
	EXPECT_FALSE(h.get_state());
	h.set_hysteresis_time_from(false, 5);
	h.update(UINT64_MAX);
	EXPECT_TRUE(h.get_state());
}

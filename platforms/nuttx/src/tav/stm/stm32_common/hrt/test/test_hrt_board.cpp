// The timer on the board's own emulated clock: callouts fire when simulated
// time reaches them, and time stays monotonic across counter wraps.

#include <drivers/drv_hrt.h>
#include <emulation/board.h>
#include <emulation/clock.h>

#include <gtest/gtest.h>
#include <tav_test/board_instance.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

std::vector<hrt_abstime> g_fired;

void record(void *)
{
	g_fired.push_back(hrt_absolute_time());
}

class HrtOnBoard : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(_board.boot(true), 0);
		// The board's start has started the timer.
		ASSERT_TRUE(emu::board_run_until_started());
		g_fired.clear();
	}

	void TearDown() override
	{
		_board.shutdown();
	}

	tav_test::BoardInstance _board{"hrt_board"};
};

TEST_F(HrtOnBoard, CalloutsFireAtTheirDeadlinesOnSimulatedTime)
{
	hrt_call a{}, b{};
	const hrt_abstime start = hrt_absolute_time();
	hrt_call_after(&a, 3000, record, nullptr);
	hrt_call_every(&b, 1000, 1000, record, nullptr);

	emu::clock_run_until(emu::now_us() + 3500);

	ASSERT_EQ(g_fired.size(), 4u); // b at +1000, +2000, then a and b at +3000
	EXPECT_GE(g_fired[0], start + 1000);
	EXPECT_LT(g_fired[0], start + 1100);
	EXPECT_GE(g_fired[3], start + 3000);
	hrt_cancel(&b);
}

TEST_F(HrtOnBoard, TimeIsMonotonicAcrossCounterWraps)
{
	hrt_abstime last = hrt_absolute_time();

	for (int i = 0; i < 20; i++) {
		emu::clock_advance(70000);
		const hrt_abstime now = hrt_absolute_time();
		EXPECT_GE(now, last + 70000);
		last = now;
	}
}

} // namespace

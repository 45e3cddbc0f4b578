#pragma once

// A started timer on the fake clock: TIM3 model fresh from reset, hrt_init at time 0.

#include <tav_test/started_timer.h>

#include <gtest/gtest.h>

class HrtTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		start_timer_on_fake_clock();
	}

	void TearDown() override
	{
		EXPECT_EQ(fake_os::mask_depth(), 0u);
	}
};

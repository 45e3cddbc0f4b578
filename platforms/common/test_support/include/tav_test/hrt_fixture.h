#pragma once

// A started timer on the fake clock: TIM3 model fresh from reset, hrt_init at time 0.

#include <tav_test/fake_os.h>

#include <drivers/drv_hrt.h>
#include <emulation/chip/tim3.h>
#include <gtest/gtest.h>

class HrtTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake_os::reset(0);
		emu::tim3_reset();
		emu::tim3_attach();
		hrt_init();
	}

	void TearDown() override
	{
		EXPECT_EQ(fake_os::mask_depth(), 0u);
	}
};

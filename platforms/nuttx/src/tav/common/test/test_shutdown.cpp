// Reboot requests on an in-process board on the simulated clock: the delay,
// the shutdown lock's grace period, the hook, and the reset that ends the boot.

#include <tav_platform_common/shutdown.h>

#include <drivers/drv_hrt.h>
#include <emulation/board.h>
#include <emulation/clock.h>
#include <emulation/rtc_backup.h>
#include <tav_test/stdout_capture.h>

#include "board_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace
{

class Shutdown : public BoardTest
{
protected:
	void SetUp() override
	{
		BoardTest::SetUp();
		hrt_init();
	}

	// Whether the boot has ended by `t_us`, and with which status.
	static bool ended_by(uint64_t t_us, int *status = nullptr)
	{
		emu::clock_run_until(t_us);
		int s = 0;
		const bool ended = emu::board_ended(&s);

		if (status != nullptr) {
			*status = s;
		}

		return ended;
	}
};

std::atomic<bool> g_ready{false};
std::atomic<int> g_hook_calls{0};

bool hook()
{
	g_hook_calls++;
	return g_ready.load();
}

bool other_hook()
{
	return true;
}

} // namespace

TEST_F(Shutdown, HookSlot)
{
	EXPECT_EQ(tav_register_shutdown_hook(hook), 0);
	EXPECT_EQ(tav_register_shutdown_hook(other_hook), -ENOMEM);
	EXPECT_EQ(tav_unregister_shutdown_hook(other_hook), -EINVAL);
	EXPECT_EQ(tav_unregister_shutdown_hook(hook), 0);
	EXPECT_EQ(tav_unregister_shutdown_hook(hook), -EINVAL);
	EXPECT_EQ(tav_register_shutdown_hook(other_hook), 0);
	EXPECT_EQ(tav_unregister_shutdown_hook(other_hook), 0);
}

TEST_F(Shutdown, UnmatchedUnlock)
{
	tav_test::StdoutCapture cap;
	EXPECT_EQ(tav_shutdown_lock(), 0);
	EXPECT_EQ(tav_shutdown_unlock(), 0);
	EXPECT_EQ(tav_shutdown_unlock(), 0);
	EXPECT_EQ(cap.text(), "ERROR [shutdown] unmatched number of tav_shutdown_unlock() calls\n");
}

TEST_F(Shutdown, DelayedReboot)
{
	const uint64_t t0 = emu::now_us();
	EXPECT_EQ(tav_reboot_request(false, 1000000), 0);
	EXPECT_FALSE(ended_by(t0 + 999000));

	// Due after 1 s, seen at the next look (every 10 ms).
	int status = 0;
	EXPECT_TRUE(ended_by(t0 + 1000000 + 10000, &status));
	EXPECT_EQ(status, 0x52);
	EXPECT_EQ(emu::backup::read(0), RTC_BKP_MARKER_CLEAR);
}

TEST_F(Shutdown, LockHeldForever)
{
	ASSERT_EQ(tav_shutdown_lock(), 0);
	const uint64_t t0 = emu::now_us();
	EXPECT_EQ(tav_reboot_request(), 0);

	// Exactly the grace period after the requested time.
	EXPECT_FALSE(ended_by(t0 + 5000000));
	EXPECT_TRUE(ended_by(t0 + 5000000 + 10000));
}

TEST_F(Shutdown, HookNotReady)
{
	ASSERT_EQ(tav_register_shutdown_hook(hook), 0);
	const uint64_t t0 = emu::now_us();
	EXPECT_EQ(tav_reboot_request(), 0);
	EXPECT_FALSE(ended_by(t0 + 2000000));
	EXPECT_GT(g_hook_calls.load(), 100);

	// Ready: the next look reboots. A lock taken and given back meanwhile
	// changes nothing.
	ASSERT_EQ(tav_shutdown_lock(), 0);
	ASSERT_EQ(tav_shutdown_unlock(), 0);
	g_ready = true;
	EXPECT_TRUE(ended_by(t0 + 2000000 + 10000));
}

TEST_F(Shutdown, IntoTheBootLoader)
{
	const uint64_t t0 = emu::now_us();
	EXPECT_EQ(tav_reboot_request(false, 500000), 0);
	// A second request replaces the time and adds its boot-loader wish.
	EXPECT_EQ(tav_reboot_request(true, 100000), 0);

	int status = 0;
	EXPECT_TRUE(ended_by(t0 + 100000 + 10000, &status));
	EXPECT_EQ(status, 0x42);
	EXPECT_EQ(emu::backup::read(0), RTC_BKP_MARKER_BOOT_TO_BL);
}

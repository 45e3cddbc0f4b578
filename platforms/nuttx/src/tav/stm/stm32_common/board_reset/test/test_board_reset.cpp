// The reset path on an in-process board: boot-loader markers in backup
// register 0 and the exit status of the reset.

#include <tav_arch/board_reset.h>

#include <emulation/board.h>
#include <emulation/clock.h>
#include <emulation/registers.h>
#include <emulation/rtc_backup.h>
#include <emulation/task.h>

#include <gtest/gtest.h>
#include <tav_test/board_instance.h>

#include <cstdlib>
#include <string>

namespace
{

class BoardReset : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(_board.boot(true), 0);
		// The start-up script runs to its end first: a module start still
		// waiting on the clock would be cut off by the shutdown.
		ASSERT_TRUE(emu::board_run_until_started());
		emu::clock_settle();
	}

	void TearDown() override
	{
		_board.shutdown();
	}

	tav_test::BoardInstance _board{"board_reset"};
};

int reset_task(int argc, char *argv[])
{
	(void)argc;
	return board_reset(atoi(argv[1]));
}

// Resets from a task of the board; the task never comes back.
int reset_status(const char *status)
{
	char *argv[] = {const_cast<char *>("resetter"), const_cast<char *>(status), nullptr};
	const int pid = emu::task_spawn("resetter", 100, 2048, reset_task, argv);
	emu::clock_settle();
	return emu::task_join(pid);
}

} // namespace

TEST_F(BoardReset, MarkersOfTheModes)
{
	struct Case {
		reset_mode_e mode;
		uint32_t arg;
		uint32_t marker;
	} cases[] = {
		{BOARD_RESET_MODE_BOOT_TO_BL, 0, RTC_BKP_MARKER_BOOT_TO_BL},
		{BOARD_RESET_MODE_BOOT_TO_VALID_APP, 0, RTC_BKP_MARKER_BOOT_TO_VALID_APP},
		{BOARD_RESET_MODE_RTC_BOOT_FWOK, 0x1234, RTC_BKP_MARKER_RTC_BOOT_FWOK},
		// The CAN boot loader's word takes the argument without its low byte.
		{BOARD_RESET_MODE_CAN_BL, 0x12345678, RTC_BKP_MARKER_CAN_BL | 0x12345600},
		{BOARD_RESET_MODE_CLEAR, 0, RTC_BKP_MARKER_CLEAR},
	};

	for (const Case &c : cases) {
		EXPECT_EQ(board_configure_reset(c.mode, c.arg), 0) << c.mode;
		EXPECT_EQ(emu::backup::read(0), c.marker) << c.mode;
	}

	// Backup-domain access is closed again: a plain write does nothing.
	putreg32(0x55, STM32_RTC_BKP0R);
	EXPECT_EQ(emu::backup::read(0), RTC_BKP_MARKER_CLEAR);
}

TEST_F(BoardReset, UnknownModeWritesNothing)
{
	emu::backup::write(0, 0xABCD);
	EXPECT_EQ(board_configure_reset(static_cast<reset_mode_e>(5), 0), -1);
	EXPECT_EQ(emu::backup::read(0), 0xABCDu);
}

TEST_F(BoardReset, ResetEndsTheBootWithTheStatusOfItsMode)
{
	EXPECT_EQ(reset_status("0"), 0x52);
	int status = 0;
	EXPECT_TRUE(emu::board_ended(&status));
	EXPECT_EQ(status, 0x52);
	EXPECT_EQ(emu::backup::read(0), RTC_BKP_MARKER_CLEAR);
}

TEST_F(BoardReset, ResetIntoTheBootLoaderLeavesItsMarker)
{
	EXPECT_EQ(reset_status("1"), 0x42);
	EXPECT_EQ(emu::backup::read(0), RTC_BKP_MARKER_BOOT_TO_BL);
}

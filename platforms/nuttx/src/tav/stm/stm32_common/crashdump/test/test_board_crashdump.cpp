// The crash hook on a board booted in the test process: a failed assertion in
// a task ends the boot with a reset and leaves a record that the next boot
// reports, commits to the card and clears.
#include "crash_board.h"

#include <emulation/chip/bbsram.h>

namespace
{
using CrashDump = CrashBoard;

// 1700000000 s is 2023-11-14 22:13:20 UTC.
const char *const kFaultFile = "fault_2023_11_14_22_13_20.log";

TEST_F(CrashDump, FailedAssertionRecordsTheTaskAndItsStack)
{
	EXPECT_EQ(crash("crash_test assert"), 0x52);
	const crash_record_s r = record();
	const crash_info_s &i = r.info;

	// No exception context: fault registers and the user stack only.
	EXPECT_EQ(i.flags, eUserStackPresent | eFaultRegPresent);
	EXPECT_EQ(i.current_regs, 0u);
	EXPECT_GT(i.lineno, 0);
	EXPECT_STREQ(i.name, "crash_test");
	EXPECT_GT(i.pid, 3);
	EXPECT_EQ(std::string(i.filename).size(), 39u) << "the last 39 characters of the path";
	EXPECT_NE(std::string(i.filename).find("test/crash_test.cpp"), std::string::npos) << i.filename;

	for (uint32_t reg : i.regs) {
		EXPECT_EQ(reg, 0u);
	}

	// The task's own stack (the builtin's 2048 bytes, not the larger region
	// the host thread runs on) lies in the board's RAM and holds the stack
	// pointer.
	EXPECT_EQ(i.user_stack.size, 2048u);
	EXPECT_GE(i.user_stack.top - i.user_stack.size, 0x20000000u);
	EXPECT_LT(i.user_stack.top, 0x30000000u);
	EXPECT_GT(i.user_stack.sp, i.user_stack.top - i.user_stack.size);
	EXPECT_LE(i.user_stack.sp, i.user_stack.top);

	int used = 0;

	for (int k = 0; k < CRASH_STACK_WORDS; k++) {
		used += r.ustack[k] != 0 ? 1 : 0;
		EXPECT_EQ(r.istack[k], 0u);
	}

	EXPECT_GT(used, 0) << "the user stack window was copied";
}

TEST_F(CrashDump, NextBootChecksCommitsAndResets)
{
	ASSERT_EQ(crash("crash_test assert"), 0x52);
	reboot();

	EXPECT_EQ(console("hardfault_log check\necho status $?"), "nsh> status 0\nnsh> ");
	const std::string out = console("hardfault_log commit\necho status $?");
	EXPECT_NE(out.find("[hardfault_log] Saving Fault Log file /fs/microsd/" + std::string(kFaultFile)),
		  std::string::npos) << out;
	EXPECT_NE(out.find("[hardfault_log] Fault Log is Armed\n"), std::string::npos) << out;
	EXPECT_NE(out.find("status 0\n"), std::string::npos) << out;

	const std::string text = card_file(kFaultFile);
	EXPECT_EQ(text.find("[hardfault_log] -- 2023-11-14-22:13:20 Begin Fault Log --\n"), 0u) << text.substr(0, 200);
	EXPECT_NE(text.find(" Type:Assertion failed in file:"), std::string::npos);
	EXPECT_NE(text.find("running task: crash_test\n"), std::string::npos);
	EXPECT_NE(text.find(" User stack: \n"), std::string::npos);
	EXPECT_EQ(text.find(" Processor registers"), std::string::npos);
	EXPECT_NE(text.find("[hardfault_log] -- 2023-11-14-22:13:20 END Fault Log --\n"), std::string::npos);

	// Committed: the record is gone; the counter counts from 0 after a reset.
	EXPECT_EQ(console("hardfault_log check\necho status $?"), "[hardfault_log] Fault Log is Armed\nnsh> status 1\nnsh> ");
	EXPECT_EQ(console("hardfault_log reset\necho status $?"), "nsh> status 0\nnsh> ");
	EXPECT_EQ(console("hardfault_log count\necho status $?"), "nsh> status 1\nnsh> ");
	EXPECT_EQ(console("hardfault_log count\necho status $?"), "nsh> status 2\nnsh> ");
}

TEST_F(CrashDump, StackPointerAtTheTopIsValidAtTheBottomInvalid)
{
	struct Case {
		const char *verb;
		bool invalid;
	};

	for (const Case &c : {Case{"sp-top", false}, Case{"sp-bottom", true}}) {
		ASSERT_EQ(crash(std::string("crash_test ") + c.verb), 0x52) << c.verb;
		const crash_info_s i = record().info;
		EXPECT_EQ((i.flags & eInvalidUserStackPtr) != 0, c.invalid) << c.verb;
		EXPECT_EQ(i.user_stack.sp, c.invalid ? i.user_stack.top - i.user_stack.size : i.user_stack.top) << c.verb;
		reboot();
	}
}

TEST_F(CrashDump, IdleTaskShowsAHardFaultOnAStackOutsideRam)
{
	ASSERT_EQ(crash("crash_test idle"), 0x52);
	const crash_info_s i = record().info;
	EXPECT_EQ(i.pid, 0);
	EXPECT_EQ(i.user_stack.size, 750u);
	reboot();

	console("hardfault_log commit");
	const std::string text = card_file(kFaultFile);
	EXPECT_NE(text.find(" Type:Hard Fault in file:"), std::string::npos) << text.substr(0, 400);
	EXPECT_NE(text.find("Invalid Stack! (Corrupted TCB)  Stack base:  0x"), std::string::npos);
	EXPECT_EQ(text.find("  used:   0x"), std::string::npos);
}
TEST_F(CrashDump, LostBackupMemoryIsReportedAndTheBoardStillResets)
{
	emu::bbsram().invalidate();
	EXPECT_EQ(crash("crash_test assert"), 0x52);
	EXPECT_NE(emu::console_read().find("Memory wiped - dump not saved!"), std::string::npos);
}
} // namespace

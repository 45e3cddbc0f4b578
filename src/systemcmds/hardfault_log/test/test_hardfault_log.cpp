// The hard-fault log on a board booted in the test process: the text of a
// record in both formats, the command's verbs and its failures.
#include "card_board.h"

#include <nuttx/arch.h>
#include <emulation/chip/bbsram.h>

#include <cstring>

namespace
{
// A record raised from an exception, with both stacks: the user stack in use
// from 0x2000f700 up to its top, the interrupt stack from 0x2001fe00.
crash_record_s sample_record()
{
	crash_record_s r {};
	crash_info_s &i = r.info;
	i.flags = eRegsPresent | eUserStackPresent | eIntStackPresent | eFaultRegPresent;
	i.current_regs = 0x2000ab00;
	i.pid = 7;
	strcpy(i.name, "commander");

	// Each register holds 0x1000 plus its index, so the text shows which slot was printed: r0 as
	// 0x0000101b comes from index 27.
	for (int k = 0; k < CRASH_REGS_COUNT; k++) {
		i.regs[k] = 0x1000u + (uint32_t)k;
	}

	i.fault_regs = {0x82, 0x40000000, 0, 0x10, 0, 0};
	// The values are stack pointer, top and size, so the bottoms are 0x2000f000 here and
	// 0x2001fd00 for the interrupt stack.
	i.user_stack = {0x2000f800, 0x20010000, 0x1000};
	i.interrupt_stack = {0x2001ff00, 0x20020000, 0x300};

	for (int k = 0; k < CRASH_STACK_WORDS; k++) {
		// Must follow the same address rule as Stack::address(): element 0 is 176 words above the
		// stack pointer and element 176 is at it.
		const uint32_t ua = i.user_stack.sp + 4u * (uint32_t)(CRASH_STACK_ABOVE - k);
		const uint32_t ia = i.interrupt_stack.sp + 4u * (uint32_t)(CRASH_STACK_ABOVE - k);
		r.ustack[k] = ua >= 0x2000f700 ? 0xa0000000u + (uint32_t)k : STACK_COLOR;
		// Words above the top lie outside the stack and do not count as used.
		r.istack[k] = ia >= 0x20020000 ? 0x11111111u : ia >= 0x2001fe00 ? 0xb0000000u + (uint32_t)k : STACK_COLOR;
	}

	return r;
}

// Stores the record as the crash record file. Some tests save repeatedly with no re-arm between,
// and rely on the newest record being the one read.
void save(const crash_record_s &r)
{
	ASSERT_EQ(stm32_bbsram_savepanic(HARDFAULT_FILENO, reinterpret_cast<const uint8_t *>(&r), sizeof(r)),
		  (int)sizeof(r));
}

class HardfaultLog : public CardBoard
{
protected:
	// The record's text in a format, written from outside the board's tasks.
	std::string text(int format, int *ret = nullptr)
	{
		// Truncated on each call, so text left by an earlier call cannot satisfy a later check.
		const int fd = tav_open("/fs/microsd/text.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
		EXPECT_GE(fd, 0);
		// No re-arm, so one saved record can be written out several times.
		const int r = hardfault_write("test", fd, format, false);
		tav_close(fd);

		if (ret != nullptr) {
			*ret = r;
		}

		return card_file("text.txt");
	}
};

// The simulated clock's 1700000000 s in the name format of hardfault_commit().
const char *const kFaultFile = "fault_2023_11_14_22_13_20.log";

// Finds a part and returns its offset, so callers can compare the order of parts. A missing part
// fails the test but does not stop it.
size_t at(const std::string &text, const std::string &part)
{
	const size_t p = text.find(part);
	EXPECT_NE(p, std::string::npos) << "missing: " << part;
	return p;
}

TEST_F(HardfaultLog, FileFormatHasEveryPartInOrder)
{
	save(sample_record());
	const std::string t = text(HARDFAULT_FILE_FORMAT);

	EXPECT_EQ(at(t, "[test] -- 2023-11-14-22:13:20 Begin Fault Log --\n"), 0u);
	const size_t info = at(t, "System fault Occurred on: 2023-11-14-22:13:20\n"
			       " Type:Hard Fault in file: at line: 0 running task: commander\n FW git-hash: ");
	const size_t regs = at(t, " Processor registers: from 0x2000ab00\n"
			       " r0:0x0000101b r1:0x0000101c  r2:0x0000101d  r3:0x0000101e  r4:0x00001002  r5:0x00001003"
			       " r6:0x00001004 r7:0x00001005\n"
			       " r8:0x00001006 r9:0x00001007 r10:0x00001008 r11:0x00001009 r12:0x0000101f  sp:0x00001000"
			       " lr:0x00001020 pc:0x00001021\n"
			       " xpsr:0x00001022 basepri:0x00001001 control:0x00000000\n"
			       " exe return:0x0000100a\n"
			       " Fault status registers: from NVIC\n"
			       " cfsr:0x00000082 hfsr:0x40000000  dfsr:0x00000000  mmfsr:0x00000010  bfsr:0x00000000"
			       " afsr:0x00000000\n");
	// Used is 0x20020000 - 0x2001fe00 = 0x200. The window also holds 0x11111111 words from the top
	// upwards, and counting those would give a wrong size.
	const size_t irq = at(t, " IRQ stack: \n  top:    0x20020000\n  sp:     0x2001ff00 Valid\n"
			      "  bottom: 0x2001fd00\n  size:   0x00000300\n  used:   0x00000200\n");
	// Used is 0x20010000 - 0x2000f700 = 0x900. This window starts at 0x2000fac0, below the top,
	// yet the size still counts all the way up to the top.
	const size_t user = at(t, " User stack: \n  top:    0x20010000\n  sp:     0x2000f800 Valid\n"
			       "  bottom: 0x2000f000\n  size:   0x00001000\n  used:   0x00000900\n");
	// The first address is the stack pointer plus 176 words: 0x2001ff00 + 0x2c0 = 0x200201c0.
	const size_t iwin = at(t, "Interrupt sp memory region, stack pointer lies within stack\n0x200201c0 0x11111111\n");
	const size_t uwin = at(t, "User sp memory region, stack pointer lies within stack\n0x2000fac0 0xa0000000\n");
	const size_t end = at(t, "[test] -- 2023-11-14-22:13:20 END Fault Log --\n");

	EXPECT_LT(info, regs);
	EXPECT_LT(regs, irq);
	EXPECT_LT(irq, user);
	EXPECT_LT(user, iwin);
	EXPECT_LT(iwin, uwin);
	EXPECT_LT(uwin, end);
	// Nothing may follow the END line.
	EXPECT_EQ(end + strlen("[test] -- 2023-11-14-22:13:20 END Fault Log --\n"), t.size());

	// The markers of the interrupt window: top, stack pointer, bottom.
	at(t, "0x20020000 0x11111111<-- Interrupt sp top\n");
	// The low byte 0xb0 is 176, the element that lies at the stack pointer.
	at(t, "0x2001ff00 0xb00000b0<-- Interrupt sp\n");
	at(t, "0x2001fd00 0xdeadbeef<-- Interrupt sp bottom\n");
	at(t, "0x2000f800 0xa00000b0<-- User sp\n");
	// The last element, 351, is 175 words below the stack pointer: 0x2000f800 - 0x2bc =
	// 0x2000f544. The bottom at 0x2000f000 lies beyond the window, so no bottom marker appears for
	// this stack.
	at(t, "0x2000f544 0xdeadbeef\n[test] -- 2023-11-14-22:13:20 END");
}

TEST_F(HardfaultLog, DisplayFormatShowsTheWindowsFirst)
{
	save(sample_record());
	const std::string t = text(HARDFAULT_DISPLAY_FORMAT);
	const size_t iwin = at(t, "Interrupt sp memory region");
	const size_t uwin = at(t, "User sp memory region");
	const size_t info = at(t, "System fault Occurred on: ");
	const size_t irq = at(t, " IRQ stack: \n");
	const size_t user = at(t, " User stack: \n");
	EXPECT_LT(iwin, uwin);
	EXPECT_LT(uwin, info);
	EXPECT_LT(info, irq);
	EXPECT_LT(irq, user);

	int ret = 0;
	// Format 2 is refused before anything is written, which leaves the file empty.
	EXPECT_EQ(text(2, &ret), "");
	EXPECT_EQ(ret, -EINVAL);
}

TEST_F(HardfaultLog, TypeFollowsTheExceptionContextAndTheIdleTask)
{
	struct Case {
		uint32_t current_regs;
		int32_t pid;
		const char *type;
	};

	// The middle case has no saved context and is a hard fault only because its pid is 0.
	for (const Case &c : {Case{0x2000ab00, 7, " Type:Hard Fault in file:"}, Case{0, 0, " Type:Hard Fault in file:"},
			      Case{0, 7, " Type:Assertion failed in file:"}}) {
		crash_record_s r = sample_record();
		r.info.current_regs = c.current_regs;
		r.info.pid = c.pid;
		save(r);
		EXPECT_NE(text(HARDFAULT_FILE_FORMAT).find(c.type), std::string::npos) << c.current_regs << " " << c.pid;
	}
}

TEST_F(HardfaultLog, StackOutsideRamIsReportedAsACorruptedTaskRecord)
{
	struct Case {
		uint32_t top;
		uint32_t size;
		const char *line;
	};

	// The two cases fail in_ram() in different ways. The first stack lies wholly below the start
	// of RAM. The second is larger than its top address, so its printed base wraps to 0xfffff800.
	for (const Case &c : {Case{0x10001000, 0x1000,
				   "Invalid Stack! (Corrupted TCB)  Stack base:  0x10000000 Stack size:  0x00001000\n"},
			      Case{0x00000800, 0x1000,
				   "Invalid Stack! (Corrupted TCB)  Stack base:  0xfffff800 Stack size:  0x00001000\n"}}) {
		crash_record_s r = sample_record();
		// Without the register and interrupt stack flags, those sections must be missing from the
		// text, as checked at the end of the loop.
		r.info.flags = eUserStackPresent | eFaultRegPresent | eInvalidUserStackPtr;
		r.info.current_regs = 0;
		r.info.user_stack.top = c.top;
		r.info.user_stack.size = c.size;
		save(r);
		const std::string t = text(HARDFAULT_FILE_FORMAT);
		const size_t user = at(t, " User stack: \n");
		EXPECT_EQ(t.find("  used:   "), std::string::npos);
		EXPECT_GT(at(t, c.line), user);
		at(t, "  sp:     0x2000f800 Invalid\n");
		// The window is still printed although the stack bounds are damaged.
		at(t, "User sp memory region, stack pointer lies outside of stack\n");
		EXPECT_EQ(t.find("Processor registers"), std::string::npos);
		EXPECT_EQ(t.find("IRQ"), std::string::npos);
	}
}

TEST_F(HardfaultLog, CheckCountAndReset)
{
	// Set up but never written: re-armed, 1.
	EXPECT_EQ(console("hardfault_log check\necho $?"), "[hardfault_log] Fault Log is Armed\nnsh> 1\nnsh> ");
	save(sample_record());
	// A pending record gives exit status 0 and no message, so only the prompts and the echoed
	// status come back.
	EXPECT_EQ(console("hardfault_log check\necho $?"), "nsh> 0\nnsh> ");
	EXPECT_EQ(console("hardfault_log reset\necho $?"), "nsh> 0\nnsh> ");
	// The exit status is the new count: 1 after the reset, then 2.
	EXPECT_EQ(console("hardfault_log count\necho $?"), "nsh> 1\nnsh> ");
	EXPECT_EQ(console("hardfault_log count\necho $?"), "nsh> 2\nnsh> ");
	EXPECT_EQ(console("hardfault_log rearm\necho $?"), "[hardfault_log] Fault Log is Armed\nnsh> 0\nnsh> ");
	// After a re-arm the file exists but counts as never written, the same as after the first
	// setup.
	EXPECT_EQ(console("hardfault_log check\necho $?"), "[hardfault_log] Fault Log is Armed\nnsh> 1\nnsh> ");

	// Backup power lost: the record file is gone.
	emu::bbsram().invalidate();
	const std::string out = console("hardfault_log check\necho $?");
	// The status is -ENOENT from open_record(), which differs from the 1 of a file that exists but
	// is empty.
	EXPECT_NE(out.find("-2\n"), std::string::npos) << out;
}

TEST_F(HardfaultLog, UsageWithoutOrWithAnUnknownVerb)
{
	EXPECT_EQ(console("hardfault_log\necho $?"), "Usage: hardfault_log See:doc/modules/hardfault_log.md\nnsh> 1\nnsh> ");
	// An unknown verb prints the same usage but exits with -EINVAL, which is -22.
	EXPECT_EQ(console("hardfault_log fault\necho $?"),
		  "Usage: hardfault_log See:doc/modules/hardfault_log.md\nnsh> -22\nnsh> ");
}

TEST_F(HardfaultLog, CommitWritesTheFileFormatAndRearms)
{
	save(sample_record());
	const std::string out = console("hardfault_log commit\necho $?");
	// No flight log was named in battery-backed file 3, so the append step ends silently and no
	// ULog message is expected between these two lines.
	EXPECT_EQ(out, "[hardfault_log] Saving Fault Log file /fs/microsd/" + std::string(kFaultFile) +
		  "\n[hardfault_log] Fault Log is Armed\nnsh> 0\nnsh> ");
	const std::string committed = card_file(kFaultFile);
	// With the record deleted, hardfault_write() gives up before its first line, so the file stays
	// empty.
	std::string direct = text(HARDFAULT_FILE_FORMAT, nullptr);
	EXPECT_EQ(direct, "") << "re-armed: nothing left to write";
	EXPECT_EQ(committed.find("[hardfault_log] -- 2023-11-14-22:13:20 Begin Fault Log --\n"), 0u);
	at(committed, "User sp memory region");
}

TEST_F(HardfaultLog, CommitFailures)
{
	// Nothing recorded.
	EXPECT_EQ(console("hardfault_log commit\necho $?"), "nsh> -2\nnsh> ");
	EXPECT_EQ(card_file(kFaultFile), "");

	// No card to write to: the record stays pending for the next boot.
	save(sample_record());
	// Without the card the text file cannot be created, and the commit returns before it reaches
	// the re-arm.
	console("umount /fs/microsd");
	const std::string out = console("hardfault_log commit\necho $?");
	EXPECT_NE(out.find("[hardfault_log] Failed to create Fault Log file /fs/microsd/" + std::string(kFaultFile)),
		  std::string::npos) << out;
	// Status 0 shows that the failed commit left the record in place.
	EXPECT_EQ(console("hardfault_log check\necho $?"), "nsh> 0\nnsh> ");
}
} // namespace

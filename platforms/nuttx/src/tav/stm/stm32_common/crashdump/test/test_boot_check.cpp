// The boot-time check of the crash record: when the record is shown, the
// reboot counter, and the boot menu on keys waiting at a console that is a
// terminal.
#include "crash_board.h"
#include "boot_check.h"

#include <emulation/chip/termios_codes.h>
#include <emulation/task.h>
#include <nuttx/fs/fs.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sys/ioctl.h>

namespace
{
// The console input of a check: keys waiting on a device that is a terminal
// or, like a pipe, is not.
struct KeyInput {
	std::string keys;
	bool terminal{true};
};

KeyInput g_input;

ssize_t keys_read(file *, char *buffer, size_t n)
{
	const size_t k = std::min(n, g_input.keys.size());
	memcpy(buffer, g_input.keys.data(), k);
	g_input.keys.erase(0, k);
	return (ssize_t)k;
}

int keys_ioctl(file *, int cmd, unsigned long arg)
{
	if (cmd == FIONREAD) {
		*(int *)arg = (int)g_input.keys.size();
		return 0;
	}

	if (cmd == emu::serial::IOC_TCGETS && g_input.terminal) {
		*(struct termios *)arg = termios{};
		return 0;
	}

	return -ENOTTY;
}

const file_operations kKeyOps = {nullptr, nullptr, keys_read, nullptr, nullptr, keys_ioctl, nullptr};
const char *const kKeys = "/dev/test_keys";

struct CheckArgs {
	int display;
	bool prompt;
};

CheckArgs g_args;

// The check as the board runs it: in a task, on its console descriptors.
int check_task(int, char **)
{
	const int in = tav_open(kKeys, O_RDONLY);
	const int out = tav_open("/fs/microsd/console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);

	if (in < 0 || out < 0) {
		return -1000;
	}

	const int ret = crashdump::boot_check(g_args.display, g_args.prompt, in, out);
	tav_close(out);
	tav_close(in);
	return ret;
}

class BootCheck : public CrashBoard
{
protected:
	void SetUp() override
	{
		CrashBoard::SetUp();
		ASSERT_EQ(register_driver(kKeys, &kKeyOps, 0444, nullptr), 0);
	}

	void TearDown() override
	{
		unregister_driver(kKeys);
		CrashBoard::TearDown();
	}

	void pending()
	{
		crash_record_s r {};
		r.info.flags = eUserStackPresent | eFaultRegPresent;
		r.info.pid = 6;
		strcpy(r.info.name, "sensors");
		ASSERT_EQ(stm32_bbsram_savepanic(HARDFAULT_FILENO, reinterpret_cast<const uint8_t *>(&r), sizeof(r)),
			  (int)sizeof(r));
	}

	void set_counter(uint32_t count)
	{
		const int fd = tav_open(HARDFAULT_REBOOT_PATH, O_WRONLY);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(tav_write(fd, &count, sizeof(count)), 4);
		tav_close(fd);
	}

	// Runs the check with `keys` waiting at the console (then its end); the
	// console output goes to `_shown`.
	int check(int display, bool prompt, const std::string &keys, bool terminal = true)
	{
		g_input = KeyInput{keys, terminal};
		g_args = CheckArgs{display, prompt};
		char name[] = "boot_check";
		char *argv[] = {name, nullptr};
		const int pid = emu::task_spawn(name, 100, 4096, check_task, argv);
		EXPECT_GT(pid, 0);
		const int ret = emu::task_join(pid);
		_shown = card_file("console.txt");
		return ret;
	}

	static size_t count_of(const std::string &text, const std::string &part)
	{
		size_t n = 0;

		for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) {
			n++;
		}

		return n;
	}

	std::string _shown;
};

const char *const kLogged = "[boot] There is a hard fault logged. Hold down the SPACE BAR, while booting to review!\n";
const char *const kMenu = "\nEnter B - Continue booting\nEnter C - Clear the fault log\nEnter D - Dump fault log\n\n?>";
const char *const kRecord = "[boot] -- 2023-11-14-22:13:20 Begin Fault Log --\n";

TEST_F(BootCheck, NothingPendingNothingShown)
{
	EXPECT_EQ(check(2, true, "b"), 0);
	EXPECT_EQ(_shown, "");
}

TEST_F(BootCheck, RecordShownOnceTheCountPassesTheLimit)
{
	struct Case {
		uint32_t before;
		int display;
		bool prompt;
		const char *keys;
		bool record;
		const char *report;
	};

	const Case cases[] = {
		{0, 2, true, "", false, nullptr},
		{1, 2, true, "", false, nullptr},
		{2, 2, true, "", true, "[boot] There were 3 reboots with Hard fault that were not committed to disk\n"},
		{0, 2, false, "d", false, nullptr},
		{2, INT_MAX, true, "", false, nullptr},
		{5, 0, true, "", true, "[boot] There were 6 reboots with Hard fault that were not committed to disk\n"},
	};

	for (const Case &c : cases) {
		pending();
		set_counter(c.before);
		EXPECT_EQ(check(c.display, c.prompt, c.keys), 1) << c.before;
		EXPECT_EQ(_shown.find(kLogged), 0u) << c.before;
		EXPECT_EQ(_shown.find(kRecord) != std::string::npos, c.record) << c.before << _shown.substr(0, 300);
		EXPECT_EQ(_shown.find(kMenu), std::string::npos) << c.before;

		if (c.report != nullptr) {
			EXPECT_NE(_shown.find(c.report), std::string::npos) << c.before;

		} else {
			EXPECT_EQ(_shown.find("reboots with Hard fault"), std::string::npos) << c.before;
		}

		// Counted once more, and the record is still pending.
		EXPECT_EQ(hardfault_increment_reboot("test", false), (int)c.before + 2);
		EXPECT_EQ(hardfault_check_status("test"), 0);
	}
}

TEST_F(BootCheck, WaitingKeyHaltsTheBootInTheMenu)
{
	pending();
	set_counter(0);
	EXPECT_EQ(check(2, true, "\r\n d x\nD b d"), 1);
	EXPECT_NE(_shown.find("[boot] There were 1 reboots with Hard fault that were not committed to disk"
			      " - Boot halted Due to Key Press\n\n"), std::string::npos) << _shown.substr(0, 300);
	// Shown at the halt, then for d and D; four prompts, the last answered by b.
	EXPECT_EQ(count_of(_shown, kRecord), 3u);
	EXPECT_EQ(count_of(_shown, kMenu), 4u);
	EXPECT_NE(_shown.find(std::string(kMenu) + "d\n" + kRecord), std::string::npos);
	EXPECT_NE(_shown.find(std::string(kMenu) + "x\n" + kMenu + "D\n"), std::string::npos);
	EXPECT_EQ(_shown.substr(_shown.size() - strlen(kMenu) - 2), std::string(kMenu) + "b\n");
	EXPECT_EQ(hardfault_check_status("test"), 0);
}

TEST_F(BootCheck, InputThatIsNotATerminalIsLeftForTheShell)
{
	// Commands piped into the board: no menu, the record stays pending for
	// the start-up script, and every byte is still there for the shell.
	const std::string commands = "hardfault_log check\nd\nc\n";

	for (uint32_t before : {0u, 2u}) {
		pending();
		set_counter(before);
		EXPECT_EQ(check(2, true, commands, false), 1) << before;
		EXPECT_EQ(_shown.find(kMenu), std::string::npos) << before;
		EXPECT_EQ(_shown.find("Boot halted"), std::string::npos) << before;
		EXPECT_EQ(count_of(_shown, kRecord), before == 0 ? 0u : 1u) << before;
		EXPECT_EQ(g_input.keys, commands) << before;
		EXPECT_EQ(hardfault_check_status("test"), 0) << before;
		EXPECT_EQ(hardfault_increment_reboot("test", false), (int)before + 2) << before;
	}
}

TEST_F(BootCheck, EndOfInputContinuesTheBoot)
{
	pending();
	set_counter(0);
	EXPECT_EQ(check(2, true, "d"), 1);
	EXPECT_EQ(count_of(_shown, kMenu), 2u);
	EXPECT_EQ(_shown.substr(_shown.size() - strlen(kMenu)), kMenu);
}

TEST_F(BootCheck, ClearFromTheMenuRearmsAndResetsTheCounter)
{
	pending();
	set_counter(7);
	EXPECT_EQ(check(2, true, "cb"), 1);
	EXPECT_NE(_shown.find(std::string(kMenu) + "c\n" + kMenu + "b\n"), std::string::npos);
	EXPECT_EQ(hardfault_check_status("test"), 1);
	EXPECT_EQ(hardfault_increment_reboot("test", false), 1);
}

TEST_F(BootCheck, CounterRunningOverStartsAgain)
{
	pending();
	set_counter(HARDFAULT_MAX_REBOOTS);
	EXPECT_EQ(check(2, true, ""), -ENOSPC);
	EXPECT_EQ(hardfault_increment_reboot("test", false), 1);
}
} // namespace

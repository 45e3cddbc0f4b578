// A whole board booted in the test process on a simulated clock: console,
// start-up script, first tasks, reset exit statuses and a second boot.
#include <emulation/os/host.h>
#include <emulation/os/irq_internal.h>

#include <emulation/board.h>
#include <emulation/clock.h>
#include <emulation/registers.h>
#include <emulation/rtc_backup.h>
#include <emulation/irq.h>
#include <emulation/task.h>
#include <gtest/gtest.h>
#include <nuttx/board.h>
#include <nuttx/sched.h>
#include <sys/boardctl.h>
#include <syslog.h>
#include <tav_platform_common/posix.h>
#include <tav_test/board_instance.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
class Board : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE(_tmp.ok()); }

	void TearDown() override { emu::board_shutdown(); }

	// A ROM of its own with a one-line start-up script, so that these tests
	// do not depend on the board's real scripts.
	std::string small_romfs()
	{
		const std::string romfs = _dir + "/romfs";
		EXPECT_TRUE(tav_test::write_romfs(romfs, "echo rcS: start-up script\n"));
		return romfs;
	}

	void boot()
	{
		emu::BoardOptions o = options();
		ASSERT_EQ(emu::board_boot(o), 0);
		ASSERT_TRUE(emu::board_run_until_started());
	}

	emu::BoardOptions options()
	{
		emu::BoardOptions o;
		o.instance_dir = _dir;
		o.romfs_dir = small_romfs();
		o.clock = emu::BoardOptions::Clock::Simulated;
		return o;
	}

	tav_test::TempDir _tmp{"emu_board"};
	const std::string _dir{_tmp.path()};
};

TEST_F(Board, BootsToThePromptAfterTheStartupScript)
{
	boot();
	std::string out = emu::console_read();
	EXPECT_NE(out.find("rcS: start-up script\n"), std::string::npos);
	EXPECT_EQ(out.substr(out.size() - 5), "nsh> ");

	for (pid_t pid = 0; pid <= 3; pid++) {
		EXPECT_NE(nxsched_get_tcb(pid), nullptr) << pid;
	}

	EXPECT_STREQ(nxsched_get_tcb(0)->name, "Idle Task");
	EXPECT_STREQ(nxsched_get_tcb(1)->name, "hpwork");
	EXPECT_STREQ(nxsched_get_tcb(2)->name, "lpwork");
	EXPECT_STREQ(nxsched_get_tcb(3)->name, "init");

	emu::console_write("echo hi there\n");
	emu::clock_settle();
	EXPECT_EQ(emu::console_read(), "hi there\nnsh> ");

	int status = -1;
	EXPECT_FALSE(emu::board_ended(&status));
	emu::console_close_input();
	emu::clock_settle();
	EXPECT_TRUE(emu::board_ended(&status));
	EXPECT_EQ(status, 0);
}

int resetter(int, char **argv)
{
	if (argv[1][0] == 'b') {
		// What the firmware does before a reset into the boot loader.
		putreg32(PWR_CR_DBP, STM32_PWR_CR);
		putreg32(RTC_BKP_MARKER_BOOT_TO_BL, STM32_RTC_BKP0R);
		putreg32(0, STM32_PWR_CR);
	}

	boardctl(BOARDIOC_RESET, 0);
	return 99; // not reached
}

TEST_F(Board, ResetEndsTheBootWithItsExitStatus)
{
	struct {
		const char *mode;
		int status;
	} cases[] = {{"normal", 0x52}, {"bootloader", 0x42}};

	for (auto &c : cases) {
		boot();
		char name[] = "reset";
		char *argv[] = {name, const_cast<char *>(c.mode), nullptr};
		int pid = emu::task_spawn("reset", 100, 2048, resetter, argv);
		emu::clock_settle();
		EXPECT_EQ(emu::task_join(pid), c.status) << c.mode;
		int status = 0;
		EXPECT_TRUE(emu::board_ended(&status));
		EXPECT_EQ(status, c.status) << c.mode;
		emu::board_shutdown();
	}

	// The next boot's boot-loader stub clears the marker.
	boot();
	EXPECT_EQ(emu::backup::read(0), 0u);
}

// A step of another thread that the test waits for, 10 s of host time at
// most. Past that the threads are taken to be deadlocked: the process ends
// with a failure, as nothing can release them. (The OS calls are the
// emulation's in this test, so the step is a plain flag.)
class Step
{
public:
	void done() { _done = true; }

	void wait_or_exit(const char *what)
	{
		const uint64_t end = emu::host_monotonic_ns() + 10000000000ull;

		while (!_done) {
			if (emu::host_monotonic_ns() > end) {
				std::fprintf(stderr, "FAILED: deadlock: %s\n", what);
				std::fflush(stderr);
				std::_Exit(1);
			}

			std::this_thread::yield();
		}
	}

private:
	std::atomic<bool> _done{false};
};

TEST_F(Board, AResetWithInterruptsMaskedWhileTheBootRunsEndsTheBoard)
{
	// What the crash hook of a failing task does: mask interrupts, then reset.
	Step masked, boot_waits, reset_done;
	std::thread failing([&] {
		const irqstate_t flags = up_irq_save();
		masked.done();
		boot_waits.wait_or_exit("the boot never reached the interrupt mask");
		board_reset(0);
		reset_done.done();
		up_irq_restore(flags);
	});
	masked.wait_or_exit("the failing task never masked interrupts");

	// The boot reaches a step that needs the interrupt mask, held above.
	int booted = -1;
	std::atomic<bool> returned{false};
	// A bare OS: the boot's own steps are what matters here.
	emu::BoardOptions o = options();
	o.app_init = false;
	std::thread booting([&] {
		booted = emu::board_boot(o);
		returned = true;
	});

	while (emu::irq::mask_waiters() == 0 && !returned) {
		std::this_thread::yield();
	}

	EXPECT_FALSE(returned);
	boot_waits.done();
	reset_done.wait_or_exit("the reset waits for the boot, the boot for the interrupt mask");
	failing.join();
	booting.join();
	EXPECT_EQ(booted, 0);
	int status = 0;
	EXPECT_TRUE(emu::board_ended(&status));
	EXPECT_EQ(status, 0x52);

	// The tasks the boot started reach their prompt, where the shutdown
	// finds them waiting.
	EXPECT_TRUE(emu::board_run_until_started());
}

TEST_F(Board, BackupRegisterWritesNeedBackupDomainAccess)
{
	boot();
	putreg32(0x1234, STM32_RTC_BKP0R + 4);
	EXPECT_EQ(getreg32(STM32_RTC_BKP0R + 4), 0u);
	putreg32(PWR_CR_DBP, STM32_PWR_CR);
	putreg32(0x1234, STM32_RTC_BKP0R + 4);
	putreg32(0, STM32_PWR_CR);
	EXPECT_EQ(getreg32(STM32_RTC_BKP0R + 4), 0x1234u);
	emu::board_shutdown();
	// Kept in the instance's rtc_backup.bin.
	std::ifstream f(_dir + "/rtc_backup.bin", std::ios::binary);
	uint32_t regs[STM32_RTC_BKP_COUNT] = {};
	f.read((char *)regs, sizeof(regs));
	EXPECT_EQ(f.gcount(), (std::streamsize)sizeof(regs));
	EXPECT_EQ(regs[1], 0x1234u);
}

TEST_F(Board, TheCardAndTheFileSystemsAreThere)
{
	boot();
	struct stat st;
	EXPECT_EQ(tav_stat("/dev/mmcsd0", &st), 0);
	EXPECT_TRUE(S_ISBLK(st.st_mode));
	EXPECT_EQ(tav_stat("/etc/init.d/rcS", &st), 0);
	EXPECT_EQ(tav_stat("/dev/console", &st), 0);
	EXPECT_EQ(tav_open("/etc/init.d/rcS", O_WRONLY), -1);
	EXPECT_EQ(errno, EROFS);
}

TEST_F(Board, TheSystemLogGoesToTheConsole)
{
	boot();
	(void)emu::console_read();
	syslog(LOG_ERR, "[boot] FAILED to initialize SPI port %d\n", 3);
	EXPECT_EQ(emu::console_read(), "[boot] FAILED to initialize SPI port 3\n");
}
} // namespace

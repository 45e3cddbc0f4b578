// The board's application start on an in-process board: every platform
// service and board device it starts is there once the start-up script has
// run, with nothing reported as failing. (Injected failures are checked by
// the system tests, one board process each: the DMA pool and the LED device
// are made once per process.)

#include <drivers/drv_led.h>
#include <emulation/board.h>
#include <emulation/chip/gpio.h>
#include <emulation/chip/i2c.h>
#include <emulation/chip/serial.h>
#include <emulation/chip/serial_dma.h>
#include <emulation/chip/spi.h>
#include <emulation/clock.h>
#include <nuttx/sched.h>
#include <parameters/flashparams/flashfs.h>
#include <tav_arch/stm32_gpio.h>
#include <tav_platform/cpuload.h>
#include <tav_platform_common/console_buffer.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>
#include <tav_platform_common/tav_manifest.h>
#include <uORB/topics/log_message.h>
#include <uORB/uORB.h>

#include <gtest/gtest.h>
#include <tav_test/board_instance.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kLed0 = GPIO_PORTB | GPIO_PIN3;

// One board for the program, started as the OS starts it, with a start-up
// script of its own.
class StartedBoard : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		_board.reset(new tav_test::BoardInstance("app_init"));
		ASSERT_TRUE(_board->write_script("echo start-up script ran\n"));
		ASSERT_EQ(_board->boot(true), 0);
		ASSERT_TRUE(emu::board_run_until_started());
		_console = emu::console_read();
	}

	static void TearDownTestSuite()
	{
		_board.reset();
	}

	static bool exists(const char *path)
	{
		struct stat st;
		return tav_stat(path, &st) == 0;
	}

	static inline std::unique_ptr<tav_test::BoardInstance> _board;
	static inline std::string _console;
};

TEST_F(StartedBoard, TheStartupScriptRunsAndNothingFailed)
{
	EXPECT_NE(_console.find("start-up script ran\n"), std::string::npos) << _console;
	EXPECT_EQ(_console.find("FAILED"), std::string::npos) << _console;
	EXPECT_EQ(_console.find("ERROR"), std::string::npos) << _console;
}

TEST_F(StartedBoard, StandardOutputGoesThroughTheConsoleRing)
{
	char ring[3072] {};
	int offset = -1;
	const int n = tav_console_buffer_read(ring, sizeof(ring) - 1, &offset);
	ASSERT_GT(n, 0);
	EXPECT_NE(std::string(ring, n).find("start-up script ran\n"), std::string::npos);
}

TEST_F(StartedBoard, TheGeneralCallResetGoesOncePerBusTableEntry)
{
	const struct {
		int bus;
		int calls;
	} cases[] = {{1, 2}, {2, 1}, {3, 0}};

	for (const auto &c : cases) {
		emu::I2cMessageRecord log[emu::I2C_LOG_DEPTH];
		const size_t n = emu::i2c_log(c.bus, log, emu::I2C_LOG_DEPTH);
		int calls = 0;

		for (size_t i = 0; i < n; i++) {
			if (log[i].general_call) {
				calls++;
				EXPECT_EQ(log[i].frequency, 100000u);
				EXPECT_EQ(log[i].addr, 0);
				EXPECT_FALSE(log[i].read);
				EXPECT_EQ(log[i].length, 1u);
			}
		}

		EXPECT_EQ(calls, c.calls) << "bus " << c.bus;
		EXPECT_EQ(emu::i2c_resets(c.bus), (unsigned)c.calls) << "bus " << c.bus;
		EXPECT_EQ(emu::i2c_handles(c.bus), 0) << "bus " << c.bus;
	}
}

TEST_F(StartedBoard, ServicesAndDevicesAreThere)
{
	for (const char *path : {"/dev/console_buf", "/dev/led0", "/dev/mmcsd0", "/proc", "/bin"}) {
		EXPECT_TRUE(exists(path)) << path;
	}

	EXPECT_TRUE(system_load.initialized);
	EXPECT_EQ(orb_exists(ORB_ID(log_message), 0), 0);

	bool manager = false;
	nxsched_foreach([](tcb_s * t, void *arg) {
		if (strcmp(t->name, "wq:manager") == 0) {
			*static_cast<bool *>(arg) = true;
		}
	}, &manager);
	EXPECT_TRUE(manager);

	// The parameter sector is taken: a read finds no entry rather than no map.
	uint8_t *data = nullptr;
	size_t size = 0;
	EXPECT_EQ(parameter_flashfs_read(parameters_token, &data, &size), -ENOENT);
}

TEST_F(StartedBoard, TheLedIsOffAndTheSpiBusesAreSetUp)
{
	EXPECT_TRUE(emu::gpio_level(kLed0));

	for (int bus : {1, 3}) {
		const emu::SpiSettings s = emu::spi_settings(bus);
		EXPECT_EQ(s.frequency, 10000000u) << bus;
		EXPECT_EQ(s.mode, 3) << bus;
		EXPECT_EQ(s.bits, 8) << bus;
	}
}

TEST_F(StartedBoard, TheSerialDmaIsPolledEveryMillisecond)
{
	const uint64_t before = emu::serial_dma_polls();
	emu::clock_advance(10000);
	EXPECT_EQ(emu::serial_dma_polls() - before, 10u);
}

TEST_F(StartedBoard, TheUsbSerialDeviceAppearsOnceTheSupplyIsSeen)
{
	EXPECT_FALSE(exists("/dev/ttyACM0"));
	ASSERT_TRUE(emu::gpio_drive(emu::USB_VBUS_PIN, true));
	// Seen at two checks a second apart.
	emu::clock_advance(2500000);
	EXPECT_TRUE(exists("/dev/ttyACM0"));
	emu::gpio_release(emu::USB_VBUS_PIN);
}

// The module lines logged while a manifest is applied, and its result.
struct Applied {
	int result;
	std::vector<std::string> lines;
};

std::vector<std::string> g_lines;

Applied apply(const tav_mft_s *mft)
{
	g_lines.clear();
	tav_log_set_publish_hook([](int, const char *text) { g_lines.push_back(text); });
	const int result = tav_mft_configure(mft);
	tav_log_set_publish_hook(nullptr);
	return Applied{result, g_lines};
}

TEST(Manifest, TheBoardsManifestAppliesWithoutAComplaint)
{
	const Applied board = apply(board_get_manifest());
	EXPECT_EQ(board.result, 0);
	EXPECT_EQ(board.lines, std::vector<std::string> {});
	EXPECT_EQ(tav_mtd_config(nullptr), 0);
}

TEST(Manifest, MemoryDevicesAreRefusedAndTheRestStillApplied)
{
	const tav_mtd_part_t part{"/fs/mtd_params", 32};
	const tav_mtd_entry_t memory{1, 0x01000000, 1, &part};
	const tav_mtd_entry_t *const one[] = {&memory};
	const tav_mtd_entry_t *const two[] = {&memory, &memory};
	const tav_mtd_manifest_t with_one{1, one};
	const tav_mtd_manifest_t with_two{2, two};
	const tav_mtd_manifest_t empty{0, nullptr};
	EXPECT_EQ(tav_mtd_config(&with_one), -ENODEV);
	EXPECT_EQ(tav_mtd_config(&empty), 0);

	// Each entry is applied, also after one that failed, in the order listed.
	const tav_mft_entry_s list[] = {{MTD, &with_two}, {MTD, &empty}, {MTD, nullptr}, {MTD, &with_one}};
	const tav_mft_s mft{4, list};
	const Applied applied = apply(&mft);
	EXPECT_EQ(applied.result, 0);
	EXPECT_EQ(applied.lines, (std::vector<std::string> {
		"[tav_init] no driver for external memories: 2 devices not set up",
		"[tav_init] no driver for external memories: 1 devices not set up",
	}));
	EXPECT_EQ(apply(nullptr).lines, std::vector<std::string> {});
}

} // namespace

// Chip bring-up from an instance configuration, on the emulation's register
// dispatch and file system.

#include <emulation/chip/flash.h>
#include <emulation/chip/setup.h>
#include <tav_arch/chip.h>
#include <tav_arch/progmem.h>
#include <tav_arch/stm32_bbsram.h>
#include <tav_arch/stm32_memorymap.h>
#include <tav_platform_common/posix.h>
#include <tav_test/temp_dir.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

// The reset hook is a plain function pointer without a context argument, so the count has to be
// global; SetUp() zeroes it for each test.
unsigned g_resets;

void count_reset()
{
	g_resets++;
}

// A constant time makes the last-write stamp of the backup-SRAM file predictable.
void fixed_rtc(struct timespec *ts)
{
	*ts = {86400, 0};
}

class SetupTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(tmp.ok());
		cfg.instance_dir = dir.c_str();
		cfg.uid[0] = 0x11111111;
		cfg.uid[1] = 0x22222222;
		cfg.uid[2] = 0x33333333;
		cfg.idcode = 0x10070413;
		cfg.reset_hook = count_reset;
		cfg.rtc_now = fixed_rtc;
		g_resets = 0;
	}

	void TearDown() override
	{
		// The images are shared by the whole process. Left open, they would make the next test's
		// chip_configure() fail with -EBUSY.
		emu::chip_close();
	}

	tav_test::TempDir tmp{"chip_setup"};
	// Must be declared after tmp, which initialises it. cfg.instance_dir points into this string,
	// so it has to live as long as the configuration is used.
	const std::string dir{tmp.path()};
	emu::ChipConfig cfg;
};

TEST_F(SetupTest, ConfiguredInstanceHasItsIdentityImagesAndWindow)
{
	ASSERT_EQ(emu::chip_configure(cfg), 0);
	// Offset 8 is the third 32-bit word, uid[2].
	EXPECT_EQ(getreg32(STM32_SYSMEM_UID + 8), 0x33333333u);
	EXPECT_EQ(getreg32(STM32_DBGMCU_IDCODE), 0x10070413u);

	// The flash window is mapped at the chip's own address, so a plain pointer reads it: 0xFF
	// before the write, the new bytes right after.
	const uint8_t *sector = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(0x08004000));
	EXPECT_EQ(sector[0], 0xFF);
	const uint8_t magic[4] = {0xC3, 0x3C, 0x55, 0xAA};
	ASSERT_EQ(up_progmem_write(0x08004000, magic, 4), 4);
	EXPECT_EQ(sector[3], 0xAA);

	// The zero ends the list, leaving five files numbered 0 to 4. The panic record goes to number
	// 4, which is opened below as /fs/bbr4.
	const int sizes[] = {4, 384, 384, 64, STM32_BBSRAM_SIZE_REST, 0};
	ASSERT_EQ(stm32_bbsraminitialize("/fs/bbr", sizes), 5);
	const uint8_t record[16] = {1};
	EXPECT_EQ(stm32_bbsram_savepanic(4, record, 16), 16);
	const int fd = tav_open("/fs/bbr4", O_RDONLY);
	ASSERT_GE(fd, 0);
	bbsram_desc_s desc{};
	ASSERT_EQ(tav_ioctl(fd, STM32_BBSRAM_GETDESC_IOCTL, reinterpret_cast<unsigned long>(&desc)), 0);
	EXPECT_EQ(desc.length, 16u);
	EXPECT_EQ(desc.lastwrite.tv_sec, 86400);
	EXPECT_EQ(tav_close(fd), 0);

	emu::chip_flush();
	EXPECT_TRUE(std::filesystem::exists(dir + "/flash.bin"));
	EXPECT_TRUE(std::filesystem::exists(dir + "/bbsram.bin"));

	// The hook from the configuration ends the boot at a power cut.
	emu::flash_cut_after(0);
	// count_reset() returns instead of ending the boot, so the interrupted write comes back with
	// an error that can be checked.
	EXPECT_EQ(up_progmem_write(0x08004010, magic, 4), -EIO);
	EXPECT_EQ(g_resets, 1u);
}

TEST_F(SetupTest, FailuresLeaveNothingOpen)
{
	// A default configuration has no instance directory and is refused before any image is opened.
	emu::ChipConfig none;
	EXPECT_EQ(emu::chip_configure(none), -EINVAL);

	cfg.instance_dir = "/nonexistent/instance";
	EXPECT_EQ(emu::chip_configure(cfg), -ENOENT);
	EXPECT_EQ(emu::flash_window(), nullptr);

	// The flash window stays free for a working configuration.
	cfg.instance_dir = dir.c_str();
	EXPECT_EQ(emu::chip_configure(cfg), 0);
	// A second bring-up without chip_close() in between is refused.
	EXPECT_EQ(emu::chip_configure(cfg), -EBUSY);
}

} // namespace

// Parameter flash: NOR programming rules, the mapped window, persistence and power cuts.

#include <emulation/chip/flash.h>
#include <tav_arch/progmem.h>

#include <tav_test/fake_os.h>
#include <tav_test/temp_dir.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{

using emu::FLASH_PARAM_BASE;
using emu::FLASH_PARAM_SIZE;

// Checks the flash sector through the progmem calls and compares three views of it: return values,
// bytes read at the sector's own address, and the contents of flash.bin. The fixture opens a fresh
// image in a temporary directory and installs a hook that counts resets and returns, so a power
// cut shows up as -EIO and a higher count instead of ending the process. Tests of persistence call
// reboot(), which closes and reopens the same file.
unsigned g_resets;

void count_reset()
{
	g_resets++;
}

// The sector as the firmware reads it: at its own address.
const uint8_t *sector()
{
	return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(FLASH_PARAM_BASE));
}

// The flash settings are global and outlive a closed image, so SetUp puts granularity, cut and
// hook into a known state before opening. TearDown gives the default hook back.
class FlashTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Starts the emulated time at 0, which lets a test expect an exact time stamp in a
		// rejected write.
		fake_os::reset(0);
		ASSERT_TRUE(tmp.ok());
		g_resets = 0;
		emu::flash_set_reset_hook(count_reset);
		emu::flash_set_granularity(1);
		emu::flash_cancel_cut();
		ASSERT_EQ(emu::flash_open(dir.c_str()), 0);
	}

	void TearDown() override
	{
		emu::flash_close();
		emu::flash_set_reset_hook(nullptr);
	}

	// Power off and on again: the image comes back from flash.bin.
	void reboot()
	{
		emu::flash_close();
		// Confirms that the old mapping is gone, so bytes read after the reopen come from the
		// file.
		ASSERT_EQ(emu::flash_window(), nullptr);
		ASSERT_EQ(emu::flash_open(dir.c_str()), 0);
	}

	std::vector<uint8_t> file()
	{
		std::ifstream in(dir + "/flash.bin", std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
	}

	ssize_t write(uint32_t offset, std::vector<uint8_t> data)
	{
		return up_progmem_write(FLASH_PARAM_BASE + offset, data.data(), data.size());
	}

	tav_test::TempDir tmp{"flash_test"};
	// Has to follow tmp, because members are initialised in declaration order.
	const std::string dir{tmp.path()};
};

TEST_F(FlashTest, NewSectorIsErasedAndMappedAtItsAddress)
{
	EXPECT_EQ(emu::flash_window(), sector());

	for (uint32_t i = 0; i < FLASH_PARAM_SIZE; i++) {
		ASSERT_EQ(sector()[i], 0xFF) << i;
	}

	EXPECT_EQ(file(), std::vector<uint8_t>(FLASH_PARAM_SIZE, 0xFF));
	EXPECT_EQ(emu::flash_open(dir.c_str()), -EBUSY);
}

TEST_F(FlashTest, PagesCoverOnlyTheSector)
{
	// Takes the first, an inner and the last address of the sector, then its direct neighbours on
	// both sides.
	const struct {
		size_t addr;
		ssize_t page;
	} cases[] = {
		{0x08004000, 1}, {0x08005A5A, 1}, {0x08007FFF, 1},
		{0x08003FFF, -EFAULT}, {0x08008000, -EFAULT}, {0x08000000, -EFAULT}, {0, -EFAULT},
	};

	for (const auto &c : cases) {
		EXPECT_EQ(up_progmem_getpage(c.addr), c.page) << std::hex << c.addr;
	}
}

TEST_F(FlashTest, WritesOnlyClearBits)
{
	struct Step {
		uint8_t data;
		ssize_t result;
		uint8_t cell;
	};
	// The steps hit the same cell in turn, so the result of a row depends on the rows above it.
	// Writing 0xFF over 0x21 changes nothing but still fails, because bits would have to be set.
	const Step steps[] = {
		{0xA5, 1, 0xA5},
		{0xA5, 1, 0xA5},       // the same value again
		{0x21, 1, 0x21},       // clears bits only
		{0xFF, -EIO, 0x21},    // would set bits: the cell keeps old AND new
		{0x5E, -EIO, 0x00},
		{0x00, 1, 0x00},
	};

	for (const Step &s : steps) {
		SCOPED_TRACE(static_cast<int>(s.data));
		EXPECT_EQ(write(100, {s.data}), s.result);
		EXPECT_EQ(sector()[100], s.cell);
	}

	EXPECT_EQ(sector()[99], 0xFF);
	EXPECT_EQ(sector()[101], 0xFF);
}

TEST_F(FlashTest, RejectedWriteIsLoggedWithTheFirstByteThatNeededABit)
{
	// Prepares one byte that cannot take the second write: 0xFF over 0x0F at 0x41 needs its high
	// bits set, while 0x0F over the erased bytes after it clears bits only.
	ASSERT_EQ(write(0x40, {0xF0, 0x0F, 0xFF, 0xFF}), 4);
	fake_os::advance(1234);
	EXPECT_EQ(write(0x40, {0xF0, 0xFF, 0x0F, 0x0F}), -EIO);

	// The whole write still took effect as old AND new.
	EXPECT_EQ(sector()[0x41], 0x0F);
	EXPECT_EQ(sector()[0x42], 0x0F);

	emu::FlashRejectedWrite r[4];
	ASSERT_EQ(emu::flash_rejected_writes(r, 4), 1u);
	EXPECT_EQ(r[0].at_us, 1234u);
	EXPECT_EQ(r[0].addr, FLASH_PARAM_BASE + 0x40);
	EXPECT_EQ(r[0].count, 4u);
	EXPECT_EQ(r[0].first_bad, FLASH_PARAM_BASE + 0x41);
	EXPECT_EQ(r[0].cell, 0x0F);
	EXPECT_EQ(r[0].data, 0xFF);
}

TEST_F(FlashTest, EntryFlagCanBeZeroedInPlace)
{
	// Invalidating an entry writes 0x0000 over its 2-byte flag.
	ASSERT_EQ(write(0, {0xC3, 0x3C, 0x55, 0xAA, 0xAF, 0xA5}), 6);
	ASSERT_EQ(write(4, {0x00, 0x00}), 2);
	EXPECT_EQ(sector()[3], 0xAA);
	EXPECT_EQ(sector()[4], 0x00);
	EXPECT_EQ(sector()[5], 0x00);
	EXPECT_EQ(sector()[6], 0xFF);
}

TEST_F(FlashTest, EraseSetsTheWholeSectorAndReturnsItsSize)
{
	ASSERT_EQ(write(0, std::vector<uint8_t>(FLASH_PARAM_SIZE, 0x00)), static_cast<ssize_t>(FLASH_PARAM_SIZE));
	// The sector is page 1, and other numbers are refused before a cell is touched.
	EXPECT_EQ(up_progmem_eraseblock(0), -EFAULT);
	EXPECT_EQ(up_progmem_eraseblock(2), -EFAULT);
	EXPECT_EQ(sector()[0], 0x00);

	EXPECT_EQ(up_progmem_eraseblock(1), 16384);
	EXPECT_EQ(file(), std::vector<uint8_t>(FLASH_PARAM_SIZE, 0xFF));
	// 0x12 can be programmed over the earlier 0x00 because the erase has set the bits again.
	EXPECT_EQ(write(8, {0x12}), 1);
}

TEST_F(FlashTest, WritesOutsideTheSectorOrMisalignedAreRefused)
{
	EXPECT_EQ(up_progmem_write(FLASH_PARAM_BASE - 1, "\0", 1), -EFAULT);
	EXPECT_EQ(write(FLASH_PARAM_SIZE - 2, {0, 0, 0}), -EFAULT);
	EXPECT_EQ(write(FLASH_PARAM_SIZE, {0}), -EFAULT);
	EXPECT_EQ(up_progmem_write(FLASH_PARAM_BASE, nullptr, 4), -EINVAL);
	// An empty write exactly at the end of the sector is in range and returns 0, even if the empty
	// vector hands over a null pointer.
	EXPECT_EQ(write(FLASH_PARAM_SIZE, {}), 0);

	emu::flash_set_granularity(4);
	// The first write starts off a multiple of 4 and the second has a length that is not one. Both
	// must fail without changing a cell, as the reads below confirm.
	EXPECT_EQ(write(2, {0, 0, 0, 0}), -EINVAL);
	EXPECT_EQ(write(4, {0, 0}), -EINVAL);
	EXPECT_EQ(write(4, {0, 0, 0, 0}), 4);

	EXPECT_EQ(sector()[FLASH_PARAM_SIZE - 1], 0xFF);
	EXPECT_EQ(sector()[2], 0xFF);
	EXPECT_EQ(sector()[4], 0x00);
}

TEST_F(FlashTest, ContentsSurviveAReboot)
{
	std::vector<uint8_t> pattern(256);

	for (size_t i = 0; i < pattern.size(); i++) {
		// 7 is odd, so the 256 products modulo 256 are all different and a shifted or swapped byte
		// would show. Index 37 gives 259, stored as 3.
		pattern[i] = static_cast<uint8_t>(i * 7);
	}

	ASSERT_EQ(write(0x1000, pattern), 256);
	reboot();
	EXPECT_EQ(std::vector<uint8_t>(sector() + 0x1000, sector() + 0x1100), pattern);
	EXPECT_EQ(sector()[0xFFF], 0xFF);
	EXPECT_EQ(g_resets, 0u);
}

TEST_F(FlashTest, PowerCutPartWayThroughAWrite)
{
	emu::flash_cut_after(5);
	EXPECT_EQ(write(16, std::vector<uint8_t>(16, 0x00)), -EIO);
	EXPECT_EQ(g_resets, 1u);
	reboot();

	for (uint32_t i = 0; i < 32; i++) {
		// Five bytes from offset 16 were programmed, so 16 to 20 are zero and 21 to 31 are still
		// erased.
		EXPECT_EQ(sector()[i], (i >= 16 && i < 21) ? 0x00 : 0xFF) << i;
	}

	// The cut was used up.
	EXPECT_EQ(write(40, {0x00, 0x00}), 2);
	EXPECT_EQ(g_resets, 1u);
}

TEST_F(FlashTest, PowerCutBetweenTwoWrites)
{
	// A cut after all bytes of the first write lands before the second.
	ASSERT_EQ(write(0, {0xAC, 0xA5}), 2);
	// The limit equals the length of the write. Both bytes are programmed, but the call still
	// reports -EIO because the power goes before it can return normally.
	emu::flash_cut_after(2);
	EXPECT_EQ(write(0, {0x00, 0x00}), -EIO);
	EXPECT_EQ(g_resets, 1u);
	reboot();
	EXPECT_EQ(sector()[0], 0x00);
	EXPECT_EQ(sector()[1], 0x00);
	EXPECT_EQ(sector()[2], 0xFF);
}

TEST_F(FlashTest, PowerCutAimedAtALaterWrite)
{
	// Lets two writes through and stops the third after one byte, so offset 4 becomes 0x00 and
	// offset 5 stays 0xFF.
	emu::flash_cut_after(1, 2);
	EXPECT_EQ(write(0, {0x01, 0x02}), 2);
	EXPECT_EQ(write(2, {0x03}), 1);
	EXPECT_EQ(g_resets, 0u);
	EXPECT_EQ(write(4, {0x00, 0x00}), -EIO);
	EXPECT_EQ(g_resets, 1u);
	reboot();
	const std::vector<uint8_t> want{0x01, 0x02, 0x03, 0xFF, 0x00, 0xFF};
	EXPECT_EQ(std::vector<uint8_t>(sector(), sector() + want.size()), want);
}

TEST_F(FlashTest, PowerCutDuringAnErase)
{
	ASSERT_EQ(write(0, std::vector<uint8_t>(FLASH_PARAM_SIZE, 0x3C)), static_cast<ssize_t>(FLASH_PARAM_SIZE));
	emu::flash_cut_erase(4098);  // whole words only: 4096 bytes
	EXPECT_EQ(up_progmem_eraseblock(1), -EIO);
	EXPECT_EQ(g_resets, 1u);
	reboot();

	const std::vector<uint8_t> image = file();
	ASSERT_EQ(image.size(), FLASH_PARAM_SIZE);

	for (uint32_t i = 0; i < FLASH_PARAM_SIZE; i++) {
		ASSERT_EQ(image[i], i < 4096 ? 0xFF : 0x3C) << i;
		ASSERT_EQ(sector()[i], image[i]) << i;
	}

	// The cut was used up by the first erase, so this one covers the whole sector.
	EXPECT_EQ(up_progmem_eraseblock(1), 16384);
}

// Runs without the fixture and relies on no image being open, which FlashTest ensures by closing
// its image in TearDown.
TEST(FlashClosedTest, OperationsNeedAnOpenImage)
{
	EXPECT_EQ(emu::flash_window(), nullptr);
	EXPECT_EQ(up_progmem_eraseblock(1), -ENODEV);
	EXPECT_EQ(up_progmem_write(FLASH_PARAM_BASE, "\0", 1), -ENODEV);
	EXPECT_EQ(emu::flash_flush(), -ENODEV);
	EXPECT_EQ(emu::flash_open("/nonexistent/dir"), -ENOENT);
}

} // namespace

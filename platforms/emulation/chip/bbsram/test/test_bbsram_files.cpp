// The backup-SRAM files through the emulation's file system.

#include <emulation/chip/bbsram.h>
#include <tav_arch/stm32_bbsram.h>
#include <tav_platform_common/posix.h>
#include <tav_test/temp_dir.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Exercises the backup-SRAM files through the tav_* calls, against an image kept in a temporary
// directory. The fixture opens the image first and then lays out the files from this table: five
// sizes become /fs/bbr0 to /fs/bbr4, and the 0 ends the list. The tests cover contents and
// descriptors across a reboot, separate positions per open file, unlinking, and the refusal to
// open files that are not laid out. A fixed clock makes the time stamps predictable.
constexpr int BOARD_SIZES[] = {4, 384, 384, 64, STM32_BBSRAM_SIZE_REST, 0};

void fixed_rtc(struct timespec *ts)
{
	*ts = {1700000000, 0};
}

class BbsramFilesTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(tmp.ok());
		emu::bbsram().set_clock(fixed_rtc);
		ASSERT_EQ(emu::bbsram().open_image(dir.c_str()), 0);
		ASSERT_EQ(stm32_bbsraminitialize("/fs/bbr", BOARD_SIZES), 5);
	}

	void TearDown() override
	{
		emu::bbsram().close_image();
		emu::bbsram().set_clock(nullptr);
	}

	// Members are initialised in declaration order, so tmp has to stay above dir, which reads its
	// path.
	tav_test::TempDir tmp{"bbsram_files"};
	const std::string dir{tmp.path()};
};

TEST_F(BbsramFilesTest, RebootCounterRoundTrip)
{
	const int fd = tav_open("/fs/bbr0", O_RDWR);
	ASSERT_GE(fd, 0);
	uint32_t count = 0;
	EXPECT_EQ(tav_read(fd, &count, sizeof(count)), 0);  // never written
	count = 7;
	EXPECT_EQ(tav_write(fd, &count, sizeof(count)), 4);
	// The write left the position at 4. Without this seek the next read would start behind the
	// counter instead of returning its 4 bytes.
	EXPECT_EQ(tav_lseek(fd, 0, SEEK_SET), 0);
	count = 0;
	EXPECT_EQ(tav_read(fd, &count, sizeof(count)), 4);
	EXPECT_EQ(count, 7u);

	bbsram_desc_s desc{};
	ASSERT_EQ(tav_ioctl(fd, STM32_BBSRAM_GETDESC_IOCTL, reinterpret_cast<unsigned long>(&desc)), 0);
	EXPECT_EQ(desc.fileno, 0);
	EXPECT_EQ(desc.length, 4u);
	EXPECT_EQ(desc.lastwrite.tv_sec, 1700000000);
	EXPECT_EQ(tav_close(fd), 0);

	// Set up again on the next boot: same files, same contents.
	emu::bbsram().close_image();
	ASSERT_EQ(emu::bbsram().open_image(dir.c_str()), 0);
	ASSERT_EQ(stm32_bbsraminitialize("/fs/bbr", BOARD_SIZES), 5);
	const int again = tav_open("/fs/bbr0", O_RDONLY);
	ASSERT_GE(again, 0);
	count = 0;
	EXPECT_EQ(tav_read(again, &count, sizeof(count)), 4);
	EXPECT_EQ(count, 7u);
	EXPECT_EQ(tav_close(again), 0);
}

TEST_F(BbsramFilesTest, DescriptorsKeepTheirOwnPositions)
{
	const char path[] = "/fs/microsd/log/2024-05-01/10_20_30.ulg";
	const int w = tav_open("/fs/bbr3", O_WRONLY);
	const int r = tav_open("/fs/bbr3", O_RDONLY);
	ASSERT_GE(w, 0);
	ASSERT_GE(r, 0);
	EXPECT_EQ(tav_write(w, path, sizeof(path)), static_cast<ssize_t>(sizeof(path)));
	char got[64] {};
	EXPECT_EQ(tav_read(r, got, 10), 10);
	// The path is 39 characters plus its terminator, 40 bytes. After the first 10, this call asks
	// for 54 and gets the remaining 30, so a read stops at the written length, not at the file's
	// size of 64.
	EXPECT_EQ(tav_read(r, got + 10, sizeof(got) - 10), static_cast<ssize_t>(sizeof(path) - 10));
	EXPECT_STREQ(got, path);
	// Offset 100 lies beyond the 64 bytes laid out for this file.
	EXPECT_EQ(tav_lseek(r, 100, SEEK_SET), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(tav_close(w), 0);
	EXPECT_EQ(tav_close(r), 0);
}

TEST_F(BbsramFilesTest, UnlinkEmptiesTheFile)
{
	const int fd = tav_open("/fs/bbr4", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(tav_write(fd, "record", 6), 6);
	EXPECT_EQ(tav_close(fd), 0);

	// Unlinking drops the contents and the time stamp, but the name stays: the open that follows
	// must still succeed.
	EXPECT_EQ(tav_unlink("/fs/bbr4"), 0);
	const int r = tav_open("/fs/bbr4", O_RDONLY);
	ASSERT_GE(r, 0);
	bbsram_desc_s desc {};
	EXPECT_EQ(tav_ioctl(r, STM32_BBSRAM_GETDESC_IOCTL, (unsigned long)&desc), 0);
	EXPECT_EQ(desc.length, 0u);
	EXPECT_EQ(desc.lastwrite.tv_sec, 0);
	char c;
	EXPECT_EQ(tav_read(r, &c, 1), 0);
	EXPECT_EQ(tav_close(r), 0);
}

TEST_F(BbsramFilesTest, OnlyTheLaidOutFilesExist)
{
	EXPECT_EQ(tav_open("/fs/bbr5", O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);

	// After a loss of the backup supply the files refuse to open until set up again.
	emu::bbsram().invalidate();
	EXPECT_EQ(tav_open("/fs/bbr0", O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
	// The image is still open here, so laying out the files again is enough to make them usable.
	ASSERT_EQ(stm32_bbsraminitialize("/fs/bbr", BOARD_SIZES), 5);
	const int fd = tav_open("/fs/bbr4", O_RDONLY);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(tav_close(fd), 0);
}

} // namespace

// Battery-backed SRAM files: layout, round trips, headers and the crash-path store.

#include <emulation/chip/bbsram.h>
#include <tav_arch/stm32_bbsram.h>
#include <tav_test/temp_dir.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Five files: four fixed sizes, then one taking the rest; the 0 ends the list.
constexpr int BOARD_SIZES[] = {4, 384, 384, 64, STM32_BBSRAM_SIZE_REST, 0};
constexpr size_t CRASH_RECORD = 3160;

// The time stamped on the next write; tests change it between writes to tell the stamps apart.
struct timespec g_now;

void fake_rtc(struct timespec *ts)
{
	*ts = g_now;
}

// Runs each test on the process-wide store, because stm32_bbsram_savepanic reaches only that one,
// with a fresh directory and so a fresh, zeroed image.
class BbsramTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(tmp.ok());
		g_now = {1700000000, 250000000};
		store.set_clock(fake_rtc);
		ASSERT_EQ(store.open_image(dir.c_str()), 0);
		ASSERT_EQ(store.initialize("/fs/bbr", BOARD_SIZES), 5);
	}

	void TearDown() override
	{
		// Without this the next test's open_image would return -EBUSY.
		store.close_image();
		store.set_clock(nullptr);
	}

	// A reset: the process ends and the board boots on the same SRAM.
	void reboot()
	{
		store.close_image();
		ASSERT_EQ(store.open_image(dir.c_str()), 0);
		// Closing forgot the layout, so the files come back only through initialize, which checks
		// each header against the reloaded bytes.
		ASSERT_EQ(store.initialize("/fs/bbr", BOARD_SIZES), 5);
	}

	bbsram_desc_s desc(int fileno)
	{
		emu::BbsramFile f;
		bbsram_desc_s d{};
		EXPECT_EQ(store.open(fileno, &f), 0);
		EXPECT_EQ(store.ioctl(f, STM32_BBSRAM_GETDESC_IOCTL, reinterpret_cast<unsigned long>(&d)), 0);
		return d;
	}

	std::string contents(int fileno)
	{
		emu::BbsramFile f;
		EXPECT_EQ(store.open(fileno, &f), 0);
		// Larger than any file's capacity, so a single read fetches everything.
		char buf[4096];
		const ssize_t n = store.read(f, buf, sizeof(buf));
		EXPECT_GE(n, 0);
		return std::string(buf, static_cast<size_t>(n < 0 ? 0 : n));
	}

	// Opens at position 0, so the text replaces the whole contents; it must fit the capacity or
	// the short count fails the assertion.
	void put(int fileno, const std::string &text)
	{
		emu::BbsramFile f;
		ASSERT_EQ(store.open(fileno, &f), 0);
		ASSERT_EQ(store.write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	}

	emu::BbsramStore &store = emu::bbsram();
	// Declared before dir, which is initialised from its path.
	tav_test::TempDir tmp{"bbsram_test"};
	const std::string dir{tmp.path()};
};

TEST_F(BbsramTest, BoardLayoutGivesTheCrashFileRoomForItsRecord)
{
	// 836 is 4 + 384 + 384 + 64. The last file gets 4096 - 80 - 836 = 3180 bytes, 20 more than the
	// crash record needs.
	const uint32_t capacities[] = {4, 384, 384, 64, 4096 - 5 * 16 - 836};

	for (int i = 0; i < 5; i++) {
		const bbsram_desc_s d = desc(i);
		EXPECT_EQ(d.fileno, i);
		EXPECT_EQ(d.capacity, capacities[i]);
		EXPECT_EQ(d.length, 0u);
		EXPECT_EQ(d.lastwrite.tv_sec, 0);
		EXPECT_EQ(d.lastwrite.tv_nsec, 0);
	}

	EXPECT_GE(capacities[4], CRASH_RECORD);
	EXPECT_EQ(store.files(), 5);
	EXPECT_STREQ(store.devpath(), "/fs/bbr");
	EXPECT_EQ(std::filesystem::file_size(dir + "/bbsram.bin"), 4096u);

	emu::BbsramFile f;
	EXPECT_EQ(store.open(5, &f), -ENOENT);
	EXPECT_EQ(store.open(-1, &f), -ENOENT);
}

TEST_F(BbsramTest, ContentsAndWriteTimeSurviveAReset)
{
	// The explicit length keeps the zero bytes, which would otherwise end the string.
	put(0, std::string("\x03\x00\x00\x00", 4));
	// A second time for file 3 shows that each header keeps its own stamp.
	g_now = {1700000123, 5};
	put(3, "/fs/microsd/log/2024-01-01/12_00_00.ulg");
	reboot();

	EXPECT_EQ(contents(0), std::string("\x03\x00\x00\x00", 4));
	EXPECT_EQ(contents(3), "/fs/microsd/log/2024-01-01/12_00_00.ulg");
	EXPECT_EQ(desc(0).lastwrite.tv_sec, 1700000000);
	EXPECT_EQ(desc(0).lastwrite.tv_nsec, 250000000);
	EXPECT_EQ(desc(3).lastwrite.tv_sec, 1700000123);
	EXPECT_EQ(desc(1).length, 0u);
}

TEST_F(BbsramTest, WriteReplacesFromThePositionOn)
{
	put(3, "a long path that is replaced");
	put(3, "short");
	EXPECT_EQ(contents(3), "short");

	emu::BbsramFile f;
	ASSERT_EQ(store.open(3, &f), 0);
	EXPECT_EQ(store.seek(f, 2, SEEK_SET), 2);
	// The write ends at position 4, so the "rt" of "short" is cut off.
	EXPECT_EQ(store.write(f, "XY", 2), 2);
	EXPECT_EQ(contents(3), "shXY");

	// Seeking past the end leaves zeros in the gap.
	EXPECT_EQ(store.seek(f, 2, SEEK_END), 6);
	// The length was 4 and the position is 6: bytes 4 and 5 become zeros and the mark lands at 6,
	// giving length 7.
	EXPECT_EQ(store.write(f, "!", 1), 1);
	EXPECT_EQ(contents(3), std::string("shXY\0\0!", 7));
}

TEST_F(BbsramTest, WritesStopAtTheEndOfTheFile)
{
	emu::BbsramFile f;
	ASSERT_EQ(store.open(0, &f), 0);
	// File 0 holds four bytes, so the write is short and leaves the position at the capacity. An
	// empty write there still succeeds, as the zero count is checked before the capacity.
	EXPECT_EQ(store.write(f, "123456", 6), 4);
	EXPECT_EQ(store.write(f, "7", 1), -EFBIG);
	EXPECT_EQ(store.write(f, "", 0), 0);
	EXPECT_EQ(contents(0), "1234");

	EXPECT_EQ(store.seek(f, 5, SEEK_SET), -EINVAL);
	EXPECT_EQ(store.seek(f, -1, SEEK_SET), -EINVAL);
	// 7 is none of the whence values the store accepts.
	EXPECT_EQ(store.seek(f, 0, 7), -EINVAL);
	EXPECT_EQ(store.seek(f, 0, SEEK_SET), 0);
	EXPECT_EQ(store.seek(f, 3, SEEK_CUR), 3);
	EXPECT_EQ(store.ioctl(f, 0x1234, 0), -ENOTTY);
	EXPECT_EQ(store.ioctl(f, STM32_BBSRAM_GETDESC_IOCTL, 0), -EINVAL);
}

TEST_F(BbsramTest, DamagedFileStartsEmptyAndRefusesACrashRecord)
{
	put(1, "kept");
	put(3, "damaged");

	// One flipped bit in the contents of file 3.
	uint8_t *sram = store.raw();
	ASSERT_NE(sram, nullptr);
	// Three headers and three files precede it: 48 + 772 = 820. The flipped byte at 820 + 16 + 2
	// is the third content byte; the header fields stay plausible, so only the CRC reveals the
	// damage.
	const size_t file3 = 3 * 16 + 4 + 384 + 384;
	sram[file3 + 16 + 2] ^= 0x04;

	const uint8_t record[8] = {1, 2, 3};
	// The refusal lasts until initialize has stamped the file empty, after which the same call
	// succeeds.
	EXPECT_EQ(stm32_bbsram_savepanic(3, record, 8), -ENXIO);

	reboot();
	EXPECT_EQ(contents(3), "");
	EXPECT_EQ(desc(3).lastwrite.tv_sec, 0);
	// Each file has its own CRC, so damage in one does not empty its neighbours.
	EXPECT_EQ(contents(1), "kept");
	EXPECT_EQ(stm32_bbsram_savepanic(3, record, 8), 8);
}

TEST_F(BbsramTest, CrashRecordIsStoredWithItsTime)
{
	std::vector<uint8_t> record(CRASH_RECORD);

	for (size_t i = 0; i < record.size(); i++) {
		// The low byte of i * 13 differs between neighbours, so shifted or missing bytes would
		// show in the comparison.
		record[i] = static_cast<uint8_t>(i * 13);
	}

	g_now = {1700000500, 0};
	ASSERT_EQ(stm32_bbsram_savepanic(4, record.data(), static_cast<int>(record.size())),
		  static_cast<int>(CRASH_RECORD));
	reboot();
	EXPECT_EQ(contents(4), std::string(record.begin(), record.end()));
	EXPECT_EQ(desc(4).lastwrite.tv_sec, 1700000500);

	// Re-arming empties it.
	EXPECT_EQ(store.unlink(4), 0);
	EXPECT_EQ(desc(4).length, 0u);
	EXPECT_EQ(desc(4).lastwrite.tv_sec, 0);
	EXPECT_EQ(store.unlink(5), -ENOENT);
}

TEST_F(BbsramTest, SavepanicErrors)
{
	const uint8_t record[4] = {};
	// 3181 bytes, one more than the capacity of file 4.
	const std::vector<uint8_t> big(4096 - 5 * 16 - 836 + 1);
	// A bad file number is reported before the record's pointer and length are looked at.
	EXPECT_EQ(stm32_bbsram_savepanic(5, record, 4), -ENXIO);
	EXPECT_EQ(stm32_bbsram_savepanic(-1, record, 4), -ENXIO);
	EXPECT_EQ(stm32_bbsram_savepanic(0, record, 5), -ENOSPC);
	EXPECT_EQ(stm32_bbsram_savepanic(4, big.data(), static_cast<int>(big.size())), -ENOSPC);
	EXPECT_EQ(stm32_bbsram_savepanic(0, nullptr, 4), -EINVAL);
	EXPECT_EQ(stm32_bbsram_savepanic(0, record, -1), -EINVAL);
	EXPECT_EQ(stm32_bbsram_savepanic(0, record, 4), 4);
}

TEST_F(BbsramTest, LossOfBackupSupplyWipesEverything)
{
	put(0, "abcd");
	store.invalidate();
	const uint8_t record[4] = {};
	EXPECT_EQ(stm32_bbsram_savepanic(4, record, 4), -ENXIO);
	emu::BbsramFile f;
	EXPECT_EQ(store.open(0, &f), -ENOENT);
	EXPECT_EQ(store.files(), 0);

	// No reopening is needed: the image stays mapped, and its zeroed headers fail the check and
	// are stamped empty.
	ASSERT_EQ(store.initialize("/fs/bbr", BOARD_SIZES), 5);

	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(desc(i).length, 0u);
		EXPECT_EQ(desc(i).lastwrite.tv_sec, 0);
	}

	EXPECT_EQ(stm32_bbsram_savepanic(4, record, 4), 4);
}

TEST_F(BbsramTest, SizeListsThatCannotBeLaidOut)
{
	// Exact fits matter here: 16 + 4080 fills the 4096 bytes, while after 4016 used bytes a
	// 100-byte file needs 116 and only 80 remain.
	const struct {
		std::vector<int> sizes;
		int result;
	} cases[] = {
		{{0}, -EINVAL},
		{{-1, 4, 0}, -EINVAL},              // the rest must come last
		{{4, -2, 0}, -EINVAL},
		{{1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, -EINVAL},  // more than eight files
		{{4000, 100, 0}, -ENOSPC},
		{{4080, -1, 0}, -ENOSPC},           // no byte left for the rest
		{{4080, 0}, 1},
		{{100, 200, -1, 0}, 3},
	};

	// The cases share one store; a rejected list returns before the stored layout is changed.
	for (const auto &c : cases) {
		EXPECT_EQ(store.initialize("/fs/bbr", c.sizes.data()), c.result);
	}

	EXPECT_EQ(store.initialize("/fs/bbr", nullptr), -EINVAL);
	EXPECT_EQ(store.initialize(nullptr, BOARD_SIZES), -EINVAL);
}

// Uses no fixture, so it relies on the store being closed, as it is initially and after each
// TearDown. The arguments are valid, which leaves the absent image as the reason for each error.
TEST(BbsramClosedTest, NothingWithoutAnImage)
{
	EXPECT_EQ(emu::bbsram().initialize("/fs/bbr", BOARD_SIZES), -ENODEV);
	const uint8_t record[4] = {};
	EXPECT_EQ(stm32_bbsram_savepanic(0, record, 4), -ENXIO);
	EXPECT_EQ(emu::bbsram().flush(), -ENODEV);
}

} // namespace

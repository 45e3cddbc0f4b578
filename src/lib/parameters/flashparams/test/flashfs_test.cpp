// The entry store on the NOR flash model: entry layout, new versions after
// the old ones, erasing a full sector, initialisation, damaged bytes, and
// power cuts at every byte of a write (with a reset hook that returns).

#include <parameters/flashparams/flashfs.h>

#include <crc32/crc32.h>
#include <emulation/chip/flash.h>
#include <tav_arch/progmem.h>

#include <tav_test/fake_os.h>
#include <tav_test/temp_dir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint32_t BASE = emu::FLASH_PARAM_BASE;
constexpr uint32_t SECTOR_SIZE = emu::FLASH_PARAM_SIZE;

// One usable sector, number 1, and the entry with address 0 that ends the map.
const sector_descriptor_t board_map[] = {{1, SECTOR_SIZE, BASE}, {0, 0, 0}};

unsigned g_resets;
unsigned g_before_erase;

// Because this hook returns, a store call hit by a power cut runs on to its own error return,
// which is how the tests can see -EIO.
void count_reset()
{
	g_resets++;
}

void count_before_erase(void *arg)
{
	(void)arg;
	g_before_erase++;
}

// The flash model is readable at the chip's own address, so the tests inspect the raw bytes
// without going through the store.
const uint8_t *sector()
{
	return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(BASE));
}

// The 16-byte header plus the data, rounded up to a multiple of 4: 16 + 3 is added and the low two
// bits are dropped. For 4 data bytes 23 becomes 20, for 5 bytes 24 stays 24.
size_t entry_size(size_t data)
{
	return (data + 19) & ~static_cast<size_t>(3);
}

uint32_t le32(const uint8_t *p)
{
	// The top byte is widened to unsigned first, since shifting a value of 0x80 or more by 24 does
	// not fit a signed int.
	return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t le16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The step of 13 is odd, so values repeat only after 256 bytes, and two patterns with different
// seeds differ at every index.
Bytes pattern(size_t n, uint8_t seed)
{
	Bytes b(n);

	for (size_t i = 0; i < n; i++) {
		b[i] = static_cast<uint8_t>(seed + i * 13);
	}

	return b;
}

// Gives each test a flash image in its own directory and a store started on it. The model's
// settings are global, so SetUp puts them back to a known state, and it opens the flash before the
// store scans it.
class FlashfsTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake_os::reset(0);
		ASSERT_TRUE(tmp.ok());
		g_resets = 0;
		g_before_erase = 0;
		emu::flash_set_reset_hook(count_reset);
		emu::flash_set_granularity(1);
		emu::flash_cancel_cut();
		ASSERT_EQ(emu::flash_open(dir.c_str()), 0);
		ASSERT_EQ(parameter_flashfs_init(board_map, nullptr, 0), 0);
	}

	void TearDown() override
	{
		emu::flash_cancel_cut();
		parameter_flashfs_free();
		emu::flash_close();
		emu::flash_set_reset_hook(nullptr);
	}

	// Power off and on: the image comes back from the file, the store starts again.
	int reboot()
	{
		emu::flash_close();
		EXPECT_EQ(emu::flash_open(dir.c_str()), 0);
		return parameter_flashfs_init(board_map, nullptr, 0);
	}

	static int store(const Bytes &data)
	{
		uint8_t *buffer = nullptr;
		// The allocation may change size, so the write takes data.size() instead.
		size_t size = data.size();
		int r = parameter_flashfs_alloc(parameters_token, &buffer, &size);

		if (r == 0) {
			std::copy(data.begin(), data.end(), buffer);
			r = parameter_flashfs_write(parameters_token, buffer, data.size(), count_before_erase, nullptr);
		}

		// Runs after a failed write as well, so a test that expects an error leaves no buffer
		// behind.
		parameter_flashfs_free();
		return r;
	}

	// The newest entry's data; `result` gets what the read returned.
	static Bytes stored(int *result = nullptr)
	{
		uint8_t *data = nullptr;
		size_t size = 0;
		const int r = parameter_flashfs_read(parameters_token, &data, &size);

		if (result != nullptr) {
			*result = r;
		}

		// Copied out of flash, so the result stays the same when the sector is written or erased
		// later. A missing entry and an empty one both give no bytes; only the returned code tells
		// them apart.
		return r >= 0 ? Bytes(data, data + size) : Bytes();
	}

	// Writes past the store, straight into the sector, to plant images and damage the store would
	// not produce itself.
	static void program(uint32_t offset, const Bytes &bytes)
	{
		ASSERT_EQ(up_progmem_write(BASE + offset, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	}

	// A whole valid entry of the parameters as it would be programmed.
	static Bytes entry_image(const Bytes &data)
	{
		const size_t total = entry_size(data.size());
		Bytes e(total, 0xFF);
		// The magic and the flag in little-endian order, with the padding count added to the
		// flag's low byte. For 30 data bytes the total is 48, so the padding is 2 and the byte
		// becomes 0xAE.
		const uint8_t header[] = {0xC3, 0x3C, 0x55, 0xAA, static_cast<uint8_t>(0xAC + total - 16 - data.size()), 0xA5};
		memcpy(e.data(), header, sizeof(header));
		e[10] = static_cast<uint8_t>(total);
		e[11] = static_cast<uint8_t>(total >> 8);
		memcpy(e.data() + 12, "parm", 4);
		std::copy(data.begin(), data.end(), e.begin() + 16);
		// The sum starts at the size field, leaving out magic, flag and the CRC itself. That is
		// why zeroing the flag of a retired entry does not break its CRC.
		const uint32_t crc = crc32(e.data() + 10, total - 10);

		for (int i = 0; i < 4; i++) {
			e[6 + i] = static_cast<uint8_t>(crc >> (8 * i));
		}

		return e;
	}

	// Must stay declared before dir, which is initialised from its path.
	tav_test::TempDir tmp{"flashfs_test"};
	const std::string dir{tmp.path()};
};

TEST_F(FlashfsTest, EntryLayout)
{
	// The sizes cover every padding count from 0 to 3, and an entry without data. With 5 data
	// bytes 21 is rounded up to 24, so the flag is 0xA5AC + 3.
	struct {
		size_t data;
		size_t total;
		uint16_t flag;
	} cases[] = {{0, 16, 0xA5AC}, {1, 20, 0xA5AF}, {4, 20, 0xA5AC}, {5, 24, 0xA5AF}, {6, 24, 0xA5AE}, {7, 24, 0xA5AD}};

	for (const auto &c : cases) {
		// Each case starts on a blank sector, so its entry lies at offset 0.
		ASSERT_EQ(parameter_flashfs_erase(), 0);
		const Bytes data = pattern(c.data, 1);
		ASSERT_EQ(store(data), static_cast<int>(c.data)) << c.data;

		const uint8_t *e = sector();
		EXPECT_EQ(le32(e), 0xAA553CC3u);
		EXPECT_EQ(le16(e + 4), c.flag) << c.data;
		EXPECT_EQ(le32(e + 6), crc32(e + 10, c.total - 10));
		EXPECT_EQ(le16(e + 10), c.total);
		EXPECT_EQ(memcmp(e + 12, "parm", 4), 0);
		EXPECT_EQ(Bytes(e + 16, e + 16 + c.data), data);

		// Looks two words beyond the entry too, to catch a write that runs over its end.
		for (size_t i = 16 + c.data; i < c.total + 8; i++) {
			EXPECT_EQ(e[i], 0xFF) << "padding and blank after, byte " << i;
		}

		int r = 0;
		EXPECT_EQ(stored(&r), data);
		EXPECT_EQ(r, static_cast<int>(c.data));
	}
}

TEST_F(FlashfsTest, NewVersionsFollowTheOldOnesWhichAreRetired)
{
	const Bytes a = pattern(5, 1), b = pattern(9, 2), c = pattern(2, 3);
	ASSERT_EQ(store(a), 5);
	ASSERT_EQ(store(b), 9);
	ASSERT_EQ(store(c), 2);

	// a at 0 (24 bytes), b at 24 (28 bytes), c at 52: the older flags zeroed,
	// their CRCs still matching so that they are jumped over.
	EXPECT_EQ(le16(sector() + 4), ErasedEntry);
	EXPECT_EQ(le16(sector() + 24 + 4), ErasedEntry);
	// Two data bytes make 18, padded to 20, so the flag carries a padding count of 2.
	EXPECT_EQ(le16(sector() + 52 + 4), ValidEntry + 2);
	EXPECT_EQ(le32(sector() + 24 + 6), crc32(sector() + 24 + 10, 28 - 10));
	EXPECT_EQ(stored(), c);
	EXPECT_EQ(reboot(), 0);
	EXPECT_EQ(stored(), c);
	EXPECT_EQ(g_before_erase, 0u);
}

TEST_F(FlashfsTest, AFullSectorIsErasedAndReusedFromItsStart)
{
	// 1000 data bytes make 1016-byte entries: 16 fit, the 17th takes an erase.
	for (unsigned i = 0; i < 16; i++) {
		ASSERT_EQ(store(pattern(1000, static_cast<uint8_t>(i))), 1000);
		EXPECT_EQ(le32(sector() + i * 1016), 0xAA553CC3u);
	}

	EXPECT_EQ(g_before_erase, 0u);
	const Bytes last = pattern(1000, 99);
	ASSERT_EQ(store(last), 1000);
	EXPECT_EQ(g_before_erase, 1u);
	EXPECT_EQ(le16(sector() + 4), ValidEntry);
	EXPECT_EQ(Bytes(sector() + 16, sector() + 1016), last);
	// Blank flash behind the entry shows that the whole sector was erased, not just its start
	// overwritten.
	EXPECT_EQ(le32(sector() + 1016), 0xFFFFFFFFu);
	EXPECT_EQ(stored(), last);
}

TEST_F(FlashfsTest, EntriesLargerThanTheSectorAreRefused)
{
	const Bytes a = pattern(10, 1);
	ASSERT_EQ(store(a), 10);
	// One byte too many once the 16-byte header is added; the next line's entry fills the sector
	// exactly. The final count of 1 belongs to that second store, so the refused one announced no
	// erase.
	EXPECT_EQ(store(Bytes(SECTOR_SIZE - 15, 0)), -ENOSPC);
	EXPECT_EQ(store(Bytes(SECTOR_SIZE - 16, 0)), static_cast<int>(SECTOR_SIZE - 16));
	EXPECT_EQ(g_before_erase, 1u);
}

TEST_F(FlashfsTest, WithoutAMapNothingWorks)
{
	uint8_t *p = nullptr;
	size_t n = 4;
	// Drops the map that SetUp installed, which is what makes all the calls below fail.
	EXPECT_EQ(parameter_flashfs_init(nullptr, nullptr, 0), -ENXIO);
	EXPECT_EQ(parameter_flashfs_read(parameters_token, &p, &n), -ENXIO);
	EXPECT_EQ(parameter_flashfs_alloc(parameters_token, &p, &n), -ENXIO);
	uint8_t buffer[32];
	EXPECT_EQ(parameter_flashfs_write(parameters_token, buffer + 16, 4), -ENXIO);
	EXPECT_EQ(parameter_flashfs_erase(), -ENXIO);
}

TEST_F(FlashfsTest, AStaticWorkingBufferIsKept)
{
	uint8_t buffer[64];
	ASSERT_EQ(parameter_flashfs_init(board_map, buffer, sizeof(buffer)), 0);
	uint8_t *data = nullptr;
	size_t size = 8;
	ASSERT_EQ(parameter_flashfs_alloc(parameters_token, &data, &size), 0);
	EXPECT_EQ(data, buffer + 16);
	// The capacity leaves out the header and the largest possible padding: 64 - 16 - 3 = 45,
	// although only 8 bytes were asked for.
	EXPECT_EQ(size, sizeof(buffer) - 16 - 3);
	memcpy(data, "abcdefgh", 8);
	EXPECT_EQ(parameter_flashfs_write(parameters_token, data, 8), 8);
	parameter_flashfs_free();
	EXPECT_EQ(stored(), Bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
	// 64 data bytes exceed the capacity of 45, and the store does not fall back to allocating.
	size = sizeof(buffer);
	EXPECT_EQ(parameter_flashfs_alloc(parameters_token, &data, &size), -ENOMEM);
	// The buffer lives on this test's stack, so the store must let go of it before the function
	// returns.
	ASSERT_EQ(parameter_flashfs_init(board_map, nullptr, 0), 0);
}

TEST_F(FlashfsTest, InitialisationErasesOnlyASectorWithoutEntryOrRoom)
{
	const Bytes good = entry_image(pattern(20, 5));
	Bytes corrupt = good;
	// Offset 20 is the fifth data byte, behind the 16-byte header.
	corrupt[20] ^= 0x01;  // data byte: the CRC no longer matches

	struct {
		const char *what;
		Bytes image;        // programmed from the start of the sector
		bool fill;          // the rest of the sector programmed to 0x00 (else its last word)
		bool erased;
	} cases[] = {
		{"blank", {}, false, false},
		{"a valid entry", good, false, false},
		{"a valid entry in a full sector", good, true, false},
		{"a damaged entry with room behind it", corrupt, false, false},
		{"a damaged entry and no room", corrupt, true, true},
	};

	for (const auto &c : cases) {
		ASSERT_EQ(parameter_flashfs_erase(), 0);
		program(0, c.image);

		// The last bytes programmed to 0 show whether the sector was erased.
		const size_t from = c.fill ? c.image.size() : SECTOR_SIZE - 4;
		// Programming can only clear bits, so these zeros read 0xFF again only after an erase.
		// Without fill they take just the last word, and the blank space before it remains as
		// room.
		program(static_cast<uint32_t>(from), Bytes(SECTOR_SIZE - from, 0));

		ASSERT_EQ(reboot(), 0) << c.what;
		const bool erased = sector()[SECTOR_SIZE - 1] == 0xFF;
		EXPECT_EQ(erased, c.erased) << c.what;
	}
}

TEST_F(FlashfsTest, DamagedBytesHideNoEntryAndAreWrittenAround)
{
	const Bytes a = pattern(30, 1);
	const Bytes b = pattern(30, 2);
	const Bytes image = entry_image(b);

	// Most cases are the beginnings of a real entry, as an interrupted write leaves them. The
	// oversized one claims 0x7FF0 bytes, so its size can't be used to jump ahead.
	struct {
		const char *what;
		Bytes garbage;  // programmed behind the valid entry
	} cases[] = {
		{"magic only", Bytes(image.begin(), image.begin() + 4)},
		{"magic and a half flag", Bytes(image.begin(), image.begin() + 5)},
		{"a header without data", Bytes(image.begin(), image.begin() + 16)},
		{"all but the last data byte", Bytes(image.begin(), image.begin() + 16 + 29)},
		{"a size running past the sector", {0xC3, 0x3C, 0x55, 0xAA, 0xAC, 0xA5, 0, 0, 0, 0, 0xF0, 0x7F}},
		{"odd bytes", {0x00, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E}},
	};

	for (const auto &c : cases) {
		ASSERT_EQ(parameter_flashfs_erase(), 0);
		ASSERT_EQ(store(a), 30);
		// 30 data bytes take 48 with header and padding, so the damage begins at offset 48, where
		// the next entry would have gone.
		const uint32_t end_a = static_cast<uint32_t>(entry_size(30));
		program(end_a, c.garbage);
		ASSERT_EQ(reboot(), 0) << c.what;
		EXPECT_EQ(stored(), a) << c.what;

		// The next version goes behind the damaged bytes and retires a.
		ASSERT_EQ(store(b), 30) << c.what;
		EXPECT_EQ(stored(), b) << c.what;
		EXPECT_EQ(le16(sector() + 4), ErasedEntry) << c.what;
		// The damaged bytes are unchanged, so b went into blank space behind them and not over
		// them.
		EXPECT_EQ(Bytes(sector() + end_a, sector() + end_a + c.garbage.size()), c.garbage) << c.what;
		ASSERT_EQ(reboot(), 0);
		EXPECT_EQ(stored(), b) << c.what;
		EXPECT_EQ(g_before_erase, 0u) << c.what;
	}
}

TEST_F(FlashfsTest, OfTwoValidVersionsTheNewestIsReadAndTheNextWriteRetiresBoth)
{
	const Bytes a = pattern(8, 1), b = pattern(8, 2), c = pattern(8, 3);
	ASSERT_EQ(store(a), 8);
	// Power lost right after b is programmed, before a is retired.
	emu::flash_cut_after(entry_size(8));
	// All 24 bytes of b are in flash, yet the call reports an error. A failed store therefore does
	// not mean that the old version is still the newest.
	EXPECT_EQ(store(b), -EIO);
	ASSERT_EQ(reboot(), 0);
	EXPECT_EQ(le16(sector() + 4), ValidEntry);
	EXPECT_EQ(le16(sector() + 24 + 4), ValidEntry);
	EXPECT_EQ(stored(), b);

	// Retiring must reach every older valid version; if only the latest were zeroed, a would stay
	// valid.
	ASSERT_EQ(store(c), 8);
	EXPECT_EQ(le16(sector() + 4), ErasedEntry);
	EXPECT_EQ(le16(sector() + 24 + 4), ErasedEntry);
	EXPECT_EQ(stored(), c);
}

TEST_F(FlashfsTest, APowerCutAtAnyByteLeavesTheOldOrTheNewVersion)
{
	const Bytes a = pattern(41, 1);
	const Bytes b = pattern(37, 2);
	const Bytes c = pattern(12, 3);
	const size_t total = entry_size(b.size());

	struct Cut {
		size_t bytes;
		unsigned skip;  // 1: the cut hits the write that retires a
	};

	std::vector<Cut> cuts;

	// b takes 56 bytes, so n runs from a cut before the first byte to one right after the last.
	for (size_t n = 0; n <= total; n++) {
		cuts.push_back({n, 0});
	}

	// The flag that retires a is two bytes long, so these cuts leave it untouched, half zeroed or
	// fully zeroed.
	for (size_t n = 0; n <= 2; n++) {
		cuts.push_back({n, 1});
	}

	for (const Cut &cut : cuts) {
		ASSERT_EQ(parameter_flashfs_erase(), 0);
		ASSERT_EQ(store(a), static_cast<int>(a.size()));
		g_resets = 0;
		emu::flash_cut_after(cut.bytes, cut.skip);
		EXPECT_EQ(store(b), -EIO) << cut.bytes << "/" << cut.skip;
		EXPECT_EQ(g_resets, 1u);
		ASSERT_EQ(reboot(), 0);

		const Bytes now = stored();
		// Unwritten padding is erased flash already: b is whole once its data is.
		const bool complete = cut.skip == 1 || cut.bytes >= 16 + b.size();
		EXPECT_EQ(now, complete ? b : a) << "cut after " << cut.bytes << " bytes, skip " << cut.skip;

		// Writing goes on normally afterwards.
		ASSERT_EQ(store(c), static_cast<int>(c.size()));
		ASSERT_EQ(reboot(), 0);
		EXPECT_EQ(stored(), c);
	}

	// Leftovers of a cut write are stepped over, so none of the rounds needed an erase to go on.
	EXPECT_EQ(g_before_erase, 0u);
}

// Three fillers of 4016 bytes put a at 12048 up to 15064. An erase cut at 8000 therefore stops
// before a, and one at 14000 destroys part of it. Once the erase is complete, only a fully written
// b can be found.
TEST_F(FlashfsTest, APowerCutAroundAnEraseIsAnnouncedBeforeTheErase)
{
	// a is the newest of a nearly full sector, so b takes an erase.
	const Bytes filler = pattern(4000, 7);
	const Bytes a = pattern(3000, 1);
	const Bytes b = pattern(5000, 2);

	struct {
		const char *what;
		bool erase_cut;
		size_t bytes;
		int found;      // 0: a, 1: b, -1: none
	} cases[] = {
		{"erase cut at once", true, 0, 0},
		{"erase cut before a", true, 8000, 0},
		{"erase cut into a", true, 14000, -1},
		{"erase done, write cut at once", false, 0, -1},
		{"erase done, write cut in the data", false, 2500, -1},
		{"erase done, write complete", false, entry_size(5000), 1},
	};

	for (const auto &c : cases) {
		ASSERT_EQ(parameter_flashfs_erase(), 0);
		ASSERT_EQ(store(filler), 4000);
		ASSERT_EQ(store(filler), 4000);
		ASSERT_EQ(store(filler), 4000);
		ASSERT_EQ(store(a), 3000);
		// Zeroed after the fillers and a are stored, so the count covers only the store that is
		// cut.
		g_before_erase = 0;

		if (c.erase_cut) {
			emu::flash_cut_erase(c.bytes);

		} else {
			emu::flash_cut_after(c.bytes);
		}

		EXPECT_EQ(store(b), -EIO) << c.what;
		// Holds even when the erase is cut at once: the caller has been told before the first byte
		// is lost.
		EXPECT_EQ(g_before_erase, 1u) << c.what;
		ASSERT_EQ(reboot(), 0) << c.what;

		int r = 0;
		const Bytes now = stored(&r);

		if (c.found < 0) {
			// The error code is checked rather than the data, since an empty result alone could
			// also be an empty entry.
			EXPECT_EQ(r, -ENOENT) << c.what;

		} else {
			EXPECT_EQ(now, c.found == 0 ? a : b) << c.what;
		}

		// Whatever the cut left behind, the store has to recover without help and take the same
		// entry again.
		ASSERT_EQ(store(b), 5000) << c.what;
		EXPECT_EQ(stored(), b) << c.what;
	}
}

} // namespace

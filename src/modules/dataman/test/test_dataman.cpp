// The mission item store on an in-process board on the simulated clock:
// both back ends, the slot rules, the compatibility record, SD card faults
// and power cuts, the item locks, and stops while callers wait.

#include <dataman/dataman.h>

#include <emulation/vfs/sdcard.h>
#include <tav_platform_common/posix.h>
#include <tav_platform_common/tasks.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr const char *STORE = "/fs/microsd/dataman";
constexpr const char *JOURNAL = "/fs/microsd/dataman.journal";
// The last slot holds the compatibility record: it begins at 62548 and takes 4 header bytes and 8
// payload bytes, so the file ends at 62560.
constexpr size_t STORE_SIZE = 62560;

class DatamanBoard : public tav_test::ModuleBoard
{
public:
	DatamanBoard() : ModuleBoard("dataman") {}

	// The store's files live below /fs/microsd, so the card has to be mounted before the first
	// test starts the module; this runs once for the whole program, not once per test.
	void SetUp() override
	{
		ModuleBoard::SetUp();
		mount_card();
		// A power cut leaves the card without power instead of ending the test's boot.
		emu::sd::set_cut_hook(nullptr);
	}
};

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new DatamanBoard());

// Runs the module's command inside the test process, so {"start", "-r"} stands for the shell line
// "dataman start -r". The return value is the command's own result, which the tests compare with 0
// or -1.
int dataman(std::vector<std::string> words)
{
	return tav_test::module_command(dataman_main, "dataman", std::move(words));
}

// A file that can't be opened gives an empty vector, the same as an empty file, and a read error
// ends the loop with the bytes got so far. Callers therefore check the size before they rely on
// the contents.
std::vector<uint8_t> read_file(const char *path)
{
	std::vector<uint8_t> bytes;
	const int fd = tav_open(path, O_RDONLY);

	if (fd >= 0) {
		uint8_t buf[1024];
		ssize_t n;

		while ((n = tav_read(fd, buf, sizeof(buf))) > 0) {
			bytes.insert(bytes.end(), buf, buf + n);
		}

		tav_close(fd);
	}

	return bytes;
}

// O_TRUNC matters where one test writes several images in turn: without it a 2600 byte image would
// keep the tail of the 62560 byte one before it. A failed ASSERT leaves this helper but not its
// caller.
void write_file(const char *path, const std::vector<uint8_t> &bytes)
{
	const int fd = tav_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(tav_write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
	tav_close(fd);
}

// The yaw is NAN, which doesn't compare equal to itself, so items made here have to be compared as
// bytes, not field by field.
mission_item_s waypoint(double lat, double lon, float alt)
{
	mission_item_s item{};
	item.lat = lat;
	item.lon = lon;
	item.altitude = alt;
	item.yaw = NAN;
	item.acceptance_radius = 2.f;
	item.nav_cmd = NAV_CMD_WAYPOINT;
	item.frame = NAV_FRAME_GLOBAL_RELATIVE_ALT;
	item.autocontinue = 1;
	item.altitude_is_relative = 1;
	return item;
}

// One record of each item type, with the slot it goes to.
struct Record {
	const char *what;
	dm_item_t item;
	unsigned index;
	std::vector<uint8_t> bytes;
};

// Takes the object's bytes as they lie in memory, the same form in which the tests hand records to
// dm_write(). It fits plain records without pointers or other owned data.
template<typename T>
std::vector<uint8_t> bytes_of(const T &r)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
	return std::vector<uint8_t>(p, p + sizeof(r));
}

// The indexes are the first and last slots of their items, so a wrong slot offset or a range check
// that is off by one shows up. Safe points and fence points keep a statistics record in slot 0 and
// the points after it, hence two entries for each of them.
std::vector<Record> one_of_each()
{
	mission_safe_point_s safe{};
	safe.lat = 47.5;
	safe.lon = 8.5;
	safe.alt = 30.f;
	safe.frame = NAV_FRAME_GLOBAL;
	mission_fence_point_s fence{};
	fence.lat = 47.2;
	fence.lon = 8.6;
	fence.alt = 100.f;
	fence.vertex_count = 4;
	fence.nav_cmd = NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION;
	fence.frame = NAV_FRAME_GLOBAL;
	mission_s state{};
	state.timestamp = 123456789;
	state.current_seq = 2;
	state.count = 3;
	state.dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_1;
	mission_item_s land = waypoint(47.3, 8.8, 0.f);
	land.nav_cmd = NAV_CMD_LAND;
	land.land_precision = 2;
	land.params[6] = 12.5f;
	return {
		{"safe point stats", DM_KEY_SAFE_POINTS, 0, bytes_of(mission_stats_entry_s{1, 7})},
		{"safe point", DM_KEY_SAFE_POINTS, DM_KEY_SAFE_POINTS_MAX - 1, bytes_of(safe)},
		{"fence stats", DM_KEY_FENCE_POINTS, 0, bytes_of(mission_stats_entry_s{4, 9})},
		{"fence point", DM_KEY_FENCE_POINTS, DM_KEY_FENCE_POINTS_MAX - 1, bytes_of(fence)},
		{"bank 0 item", DM_KEY_WAYPOINTS_OFFBOARD_0, 0, bytes_of(waypoint(47.1, 8.7, 25.f))},
		{"bank 1 last item", DM_KEY_WAYPOINTS_OFFBOARD_1, DM_KEY_WAYPOINTS_OFFBOARD_1_MAX - 1, bytes_of(land)},
		{"mission state", DM_KEY_MISSION_STATE, 0, bytes_of(state)},
	};
}

// The buffer is filled with 0xA5 first, so bytes that a read reports but doesn't copy can't pass
// for the expected ones by chance. Its 64 bytes bound the records that can be checked; the largest
// one here has 56.
void expect_slot(dm_item_t item, unsigned index, const std::vector<uint8_t> &bytes, const char *what)
{
	uint8_t back[64];
	memset(back, 0xA5, sizeof(back));
	ASSERT_EQ(dm_read(item, index, back, bytes.size()), (ssize_t)bytes.size()) << what;
	EXPECT_EQ(std::vector<uint8_t>(back, back + bytes.size()), bytes) << what;
}

// Each test of a back end starts it on a new store and stops it at the end.
class DatamanStore : public ::testing::TestWithParam<const char *>
{
protected:
	// The journal goes together with the store: one left by an earlier test would otherwise be
	// there for this start to act on. Faults are cleared before the start so that creating the new
	// file can't fail on them.
	void SetUp() override
	{
		tav_unlink(STORE);
		tav_unlink(JOURNAL);
		emu::sd::clear_faults();
		ASSERT_EQ(start(), 0);
	}

	void TearDown() override
	{
		stop();
		emu::sd::clear_faults();
	}

	// Compares the text, as the parameter is a plain C string and comparing pointers would say
	// nothing certain about it.
	bool file() const { return strcmp(GetParam(), "file") == 0; }

	int start() { return file() ? dataman({"start"}) : dataman({"start", "-r"}); }

	// Asks for the status first because a stop of a store that isn't running returns -1. That lets
	// TearDown() call this after a test whose start failed.
	void stop()
	{
		if (dataman({"status"}) == 0) {
			EXPECT_EQ(dataman({"stop"}), 0);
		}
	}

	void restart()
	{
		stop();
		ASSERT_EQ(start(), 0);
	}
};

TEST_P(DatamanStore, EachItemTypeIsWrittenAndReadBack)
{
	const std::vector<Record> records = one_of_each();

	for (const Record &r : records) {
		ASSERT_EQ(dm_write(r.item, r.index, r.bytes.data(), r.bytes.size()), (ssize_t)r.bytes.size()) << r.what;
	}

	for (const Record &r : records) {
		expect_slot(r.item, r.index, r.bytes, r.what);
	}

	// A count of 0 tells an empty slot from a filled one without a real buffer: the empty slot
	// gives 0, while a stored record is longer than the count and gives -1. Nothing is copied, so
	// the const variable behind the cast isn't written.
	const uint8_t none = 0;
	EXPECT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_0, 1, (void *)&none, 0), 0) << "a slot never written";
	EXPECT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_1, 0, (void *)&none, 0), 0) << "the other bank";
	dataman_compat_s compat{};

	if (file()) {
		ASSERT_EQ(dm_read(DM_KEY_COMPAT, 0, &compat, sizeof(compat)), 8);
		EXPECT_EQ(compat.key, DM_COMPAT_KEY);
		// The file has its full size although few slots were written, so offsets into it don't
		// depend on which slots are in use.
		EXPECT_EQ(read_file(STORE).size(), STORE_SIZE);

	} else {
		EXPECT_EQ(dm_read(DM_KEY_COMPAT, 0, &compat, sizeof(compat)), 0) << "no record in RAM";
	}

	// A restart keeps the file's slots and loses the RAM's.
	restart();

	for (const Record &r : records) {
		if (file()) {
			expect_slot(r.item, r.index, r.bytes, r.what);

		} else {
			uint8_t back[64];
			EXPECT_EQ(dm_read(r.item, r.index, back, r.bytes.size()), 0) << r.what;
		}
	}
}

TEST_P(DatamanStore, SlotRulesOfLengthsAndRanges)
{
	const mission_item_s item = waypoint(47.1, 8.7, 25.f);
	uint8_t small[16];
	memset(small, 7, sizeof(small));
	// The result counts payload bytes: 56 for an item, although its slot takes 60 in the file.
	ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 1, &item, sizeof(item)), 56);
	ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 2, small, sizeof(small)), 16);
	uint8_t buf[64];

	// One set of arguments serves both calls, and the results may differ. Slot 2 holds 16 bytes: a
	// read with count 56 returns 16, the stored length, while a write with count 56 stores 56. In
	// slot 1 a count of 55 is too small to read the 56 stored bytes, yet is a valid length to
	// write.
	struct Case {
		const char *what;
		dm_item_t item;
		unsigned index;
		size_t count;
		ssize_t read;    // dm_read's result
		ssize_t write;   // dm_write's result with the same arguments
	};

	const Case cases[] = {
		{"count above the capacity", DM_KEY_WAYPOINTS_OFFBOARD_0, 1, 57, -E2BIG, -E2BIG},
		{"a short record in a long slot", DM_KEY_WAYPOINTS_OFFBOARD_0, 2, 56, 16, 56},
		{"count below the stored length", DM_KEY_WAYPOINTS_OFFBOARD_0, 1, 55, -1, 55},
		{"index 500 of a bank", DM_KEY_WAYPOINTS_OFFBOARD_0, 500, 56, -1, -1},
		{"index 8 of the safe points", DM_KEY_SAFE_POINTS, 8, 24, -1, -1},
		{"item 6", (dm_item_t)6, 0, 8, -1, -1},
		{"the compatibility record's capacity", DM_KEY_COMPAT, 0, 9, -E2BIG, -E2BIG},
	};

	for (const Case &c : cases) {
		// Filled again before each read, so an untouched first byte proves that this failed read,
		// not an earlier one, copied nothing.
		memset(buf, 0xA5, sizeof(buf));
		EXPECT_EQ(dm_read(c.item, c.index, buf, c.count), c.read) << c.what;

		if (c.read < 0) {
			EXPECT_EQ(buf[0], 0xA5) << c.what << ": nothing copied";
		}
	}

	// The writes wait until all the reads are done, because they change the lengths in slots 1 and
	// 2 on which the expected read results rest. What buf holds by now doesn't matter, since just
	// the results are checked.
	for (const Case &c : cases) {
		EXPECT_EQ(dm_write(c.item, c.index, buf, c.count), c.write) << c.what;
	}

	// A write of nothing empties the slot.
	ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 2, small, 0), 0);
	EXPECT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_0, 2, buf, 56), 0);
}

TEST_P(DatamanStore, ClearEmptiesEverySlotOfTheItemOnly)
{
	const mission_item_s item = waypoint(47.1, 8.7, 25.f);

	// First, middle and last slot of the bank, so a clear that stops early or skips an end is
	// noticed.
	for (unsigned i : {0u, 250u, 499u}) {
		ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_1, i, &item, sizeof(item)), 56);
	}

	// This slot lies directly before bank 1 in the file: 2528 + 499 * 60 = 32468, and its 60 bytes
	// end at 32528, where bank 1 begins. A clear that started one slot too early would empty it.
	ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 499, &item, sizeof(item)), 56);
	ASSERT_EQ(dm_clear(DM_KEY_WAYPOINTS_OFFBOARD_1), 0);
	mission_item_s back{};

	for (unsigned i : {0u, 250u, 499u}) {
		EXPECT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_1, i, &back, sizeof(back)), 0) << i;
	}

	expect_slot(DM_KEY_WAYPOINTS_OFFBOARD_0, 499, bytes_of(item), "the other bank");
	EXPECT_EQ(dm_clear((dm_item_t)6), -1);

	if (file()) {
		// Only the length byte goes: the payload stays where it was.
		const std::vector<uint8_t> image = read_file(STORE);
		// Bank 1 begins at 2528 + 500 * 60 = 32528, so slot 250 is at 47528. Its first byte is the
		// length and its payload begins 4 bytes later.
		const size_t slot = 32528 + 250 * 60;
		ASSERT_GE(image.size(), slot + 60);
		EXPECT_EQ(image[slot], 0);
		EXPECT_EQ(memcmp(&image[slot + 4], &item, sizeof(item)), 0);
	}
}

TEST_P(DatamanStore, ItemLocks)
{
	// These items have no lock. errno is set to 0 before each call so that EINVAL must come from
	// that call and not from the one before.
	errno = 0;
	EXPECT_EQ(dm_lock(DM_KEY_SAFE_POINTS), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(dm_trylock(DM_KEY_WAYPOINTS_OFFBOARD_0), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(dm_lock((dm_item_t)6), -1);
	EXPECT_EQ(errno, EINVAL);

	ASSERT_EQ(dm_lock(DM_KEY_FENCE_POINTS), 0);
	// Held by this task: another one's trylock fails at once; the other lock is free.
	int other = 0;
	// The attempt needs a thread of its own, since it has to come from someone other than the
	// holder. The join before the check is what makes the plain int fit to share.
	std::thread t([&] { other = dm_trylock(DM_KEY_FENCE_POINTS); });
	t.join();
	EXPECT_EQ(other, -1);
	EXPECT_EQ(dm_trylock(DM_KEY_MISSION_STATE), 0);
	dm_unlock(DM_KEY_MISSION_STATE);
	// Requests on the locked item are still served.
	const mission_stats_entry_s stats{0, 1};
	EXPECT_EQ(dm_write(DM_KEY_FENCE_POINTS, 0, &stats, sizeof(stats)), 4);
	dm_unlock(DM_KEY_FENCE_POINTS);
	// This time the thread gets the lock and ends without giving it back, so the unlock after the
	// check is made from the test's own thread.
	std::thread u([&] { other = dm_trylock(DM_KEY_FENCE_POINTS); });
	u.join();
	EXPECT_EQ(other, 0);
	dm_unlock(DM_KEY_FENCE_POINTS);
}

// The store file of the board, started and stopped by each test.
class DatamanFile : public ::testing::Test
{
protected:
	// Unlike the fixture above, this one doesn't start the store: some tests must first put a
	// prepared file in place, and one expects the start to fail.
	void SetUp() override
	{
		tav_unlink(STORE);
		tav_unlink(JOURNAL);
		emu::sd::clear_faults();
	}

	void TearDown() override
	{
		if (dataman({"status"}) == 0) {
			EXPECT_EQ(dataman({"stop"}), 0);
		}

		emu::sd::clear_faults();
	}

	// The store stopped and started again, the card powered again (after a cut).
	void reboot()
	{
		// The stop comes before the faults are cleared, so the stopping store still sees the card
		// as the fault left it. With the order reversed, it could write to a working card after
		// the supposed power cut.
		if (dataman({"status"}) == 0) {
			ASSERT_EQ(dataman({"stop"}), 0);
		}

		emu::sd::clear_faults();
		ASSERT_EQ(dataman({"start"}), 0);
	}
};

// An image of this layout with one mission item in slot 0 of bank 0 and
// the given compatibility key, `size` bytes long.
std::vector<uint8_t> image_with_item(uint64_t key, size_t size, const mission_item_s &item)
{
	// The image is built at full size and cut at the end, so the writes at fixed offsets stay in
	// range for small sizes too. Bank 0 begins at 2528 and the compatibility slot at 62548; in
	// both, byte 0 is the length and the payload begins at byte 4.
	std::vector<uint8_t> image(STORE_SIZE, 0);
	image[2528] = sizeof(item);
	memcpy(&image[2528 + 4], &item, sizeof(item));
	image[62548] = 8;
	memcpy(&image[62548 + 4], &key, sizeof(key));
	image.resize(size);
	return image;
}

TEST_F(DatamanFile, TheCompatibilityRecordDecidesWhetherAFileIsKept)
{
	const mission_item_s item = waypoint(47.1, 8.7, 25.f);

	struct Case {
		const char *what;
		uint64_t key;
		size_t size;
		bool kept;
	};

	// Adding 1 << 32 changes the key from bit 32 upwards and leaves its low half alone. A size of
	// 62550 ends inside the compatibility slot, after the length byte but before the key at 62552.
	// A size of 2600 still contains the whole item slot, which ends at 2588, so the item must
	// vanish for lack of the key and not because it was cut off.
	const Case cases[] = {
		{"this layout", DM_COMPAT_KEY, STORE_SIZE, true},
		{"another version", DM_COMPAT_KEY + (1ull << 32), STORE_SIZE, false},
		{"other record sizes", 0x0000000238106189ull, STORE_SIZE, false},
		{"too short to hold the key", DM_COMPAT_KEY, 62550, false},
		{"no compatibility record", 0, 2600, false},
	};

	for (const Case &c : cases) {
		write_file(STORE, image_with_item(c.key, c.size, item));
		ASSERT_EQ(dataman({"start"}), 0) << c.what;
		mission_item_s back{};
		// A rejected file doesn't fail the start: the store comes up empty, so the slot reads 0.
		// The checks after this one show that the new file has the current key and the full size.
		EXPECT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_0, 0, &back, sizeof(back)), c.kept ? 56 : 0) << c.what;
		dataman_compat_s compat{};
		EXPECT_EQ(dm_read(DM_KEY_COMPAT, 0, &compat, sizeof(compat)), 8) << c.what;
		EXPECT_EQ(compat.key, DM_COMPAT_KEY) << c.what;
		EXPECT_EQ(read_file(STORE).size(), STORE_SIZE) << c.what;
		EXPECT_EQ(dataman({"stop"}), 0);
	}
}

// A power cut at every byte of each of the three writes of dm_write (the
// journal record, the slot, the journal's end): after the next start the
// slot holds the old item or the new one, whole.
TEST_F(DatamanFile, APowerCutDuringAWriteLeavesTheOldOrTheNewItem)
{
	const mission_item_s old_item = waypoint(47.1, 8.7, 25.f);
	mission_item_s new_item = waypoint(-33.9, 151.2, 80.f);
	new_item.nav_cmd = NAV_CMD_LOITER_TIME_LIMIT;
	new_item.time_inside = 30.f;
	constexpr size_t JOURNAL_RECORD = 88;
	constexpr size_t SLOT = 60;

	constexpr size_t NEVER = SIZE_MAX;

	// The cut write is the one after `skip` whole writes, and `cut` of its bytes still reach the
	// card. For the slot step the journal record is complete and 0 to 59 bytes of the slot are
	// new; the next start must bring the old item back. In the last step the slot is already
	// whole, but the new item counts only once the first byte of the journal's end is written: cut
	// 0 gives the old item, cuts 1 to 3 the new one.
	struct Step {
		const char *what;
		unsigned skip;     // whole writes before the cut one
		size_t length;     // bytes of the cut write
		size_t new_from;   // the first cut that leaves the new item
	};

	const Step steps[] = {
		{"journal record", 0, JOURNAL_RECORD, NEVER},
		{"slot", 1, SLOT, NEVER},
		{"end of the journal", 2, 4, 1},
	};

	ASSERT_EQ(dataman({"start"}), 0);

	for (const Step &step : steps) {
		for (size_t cut = 0; cut < step.length; cut++) {
			// Puts the old item back, since a cut in the last step may have left the new one. It
			// also shows that the store takes writes after the restart that followed the previous
			// cut.
			ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 7, &old_item, sizeof(old_item)), 56);
			emu::sd::fault_cut_after(cut, step.skip);
			// The result is ignored: what counts is what the next start finds on the card.
			dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 7, &new_item, sizeof(new_item));
			reboot();
			mission_item_s back{};
			ASSERT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_0, 7, &back, sizeof(back)), 56) << step.what << " cut at " << cut;
			const bool is_old = memcmp(&back, &old_item, sizeof(back)) == 0;
			const bool is_new = memcmp(&back, &new_item, sizeof(back)) == 0;
			ASSERT_TRUE(is_old || is_new) << step.what << " cut at " << cut << ": a mix";
			EXPECT_EQ(is_new, cut >= step.new_from) << step.what << " cut at " << cut;
		}
	}

	// The slot takes writes again, and they stay.
	ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 7, &new_item, sizeof(new_item)), 56);
	reboot();
	expect_slot(DM_KEY_WAYPOINTS_OFFBOARD_0, 7, bytes_of(new_item), "after the cuts");
}

// A failing card: the request fails, the old item stays, the store runs on.
TEST_F(DatamanFile, ACardErrorFailsOneRequestAndKeepsTheOldItem)
{
	const mission_item_s old_item = waypoint(47.1, 8.7, 25.f);
	const mission_item_s new_item = waypoint(47.2, 8.8, 35.f);
	ASSERT_EQ(dataman({"start"}), 0);

	// Captureless lambdas convert to plain function pointers, so each case can carry its own fault
	// call.
	struct Case {
		const char *what;
		void (*inject)();
	};

	const Case cases[] = {
		{"short writes", [] { emu::sd::fault_short_writes(10); }},
		{"I/O errors", [] { emu::sd::fault_eio(3); }},
		{"a full card", [] { emu::sd::fault_enospc_after(30); }},
	};

	for (const Case &c : cases) {
		ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_1, 3, &old_item, sizeof(old_item)), 56) << c.what;
		c.inject();
		// The fault is still active here, so the store may not answer with the length of a record
		// that didn't reach the card.
		EXPECT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_1, 3, &new_item, sizeof(new_item)), -1) << c.what;
		emu::sd::clear_faults();
		// Checked twice: first in the store that met the fault, then after a restart, when the
		// answer must come from the file and its journal. The write to slot 4 then shows that the
		// store works on without touching slot 3.
		expect_slot(DM_KEY_WAYPOINTS_OFFBOARD_1, 3, bytes_of(old_item), c.what);
		reboot();
		expect_slot(DM_KEY_WAYPOINTS_OFFBOARD_1, 3, bytes_of(old_item), c.what);
		EXPECT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_1, 4, &new_item, sizeof(new_item)), 56) << c.what;
	}
}

TEST_F(DatamanFile, AFileThatCannotBeCreatedFailsTheStart)
{
	// A failed start must leave nothing behind: the status says not running, and the next start
	// isn't refused as a second one. That last start is left for TearDown() to stop.
	EXPECT_EQ(dataman({"start", "-f", "/fs/microsd/no_such_dir/dataman"}), -1);
	EXPECT_EQ(dataman({"status"}), -1);
	EXPECT_EQ(dataman({"start", "-f", "/fs/microsd/dataman"}), 0);
}

// Runs each DatamanStore test once per back end. The parameter's text becomes the end of the
// test's name, so it may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, DatamanStore, ::testing::Values("file", "ram"),
			 [](const ::testing::TestParamInfo<const char *> &p) { return std::string(p.param); });

// The verbs and what they report.
bool logged(const std::vector<std::string> &log, const std::string &text)
{
	for (const std::string &line : log) {
		if (line.find(text) != std::string::npos) {
			return true;
		}
	}

	return false;
}

TEST(DatamanCommand, VerbsAndTheirTexts)
{
	// Drops the lines logged by earlier tests, so that a match below must come from the command
	// just run.
	tav_test::ModuleBoard::take_log();

	struct Case {
		std::vector<std::string> words;
		int result;
		const char *text;   // a log line that must appear
	};

	// None of these may start the store, which the status check after the loop confirms. The two
	// options are given in both orders, because a parser that works word by word could catch the
	// clash in one order and miss it in the other. A null text means that just the result is
	// checked.
	const Case before_start[] = {
		{{"status"}, -1, "[dataman] dataman worker thread not running"},
		{{"stop"}, -1, "[dataman] dataman worker thread not running"},
		{{"start", "-f", "/fs/microsd/dm_test", "-r"}, -1, "[dataman] -f and -r are mutually exclusive"},
		{{"start", "-r", "-f", "/fs/microsd/dm_test"}, -1, "[dataman] -f and -r are mutually exclusive"},
		{{"start", "-x"}, -1, nullptr},
		{{}, -1, nullptr},
	};

	for (const Case &c : before_start) {
		EXPECT_EQ(dataman(c.words), c.result) << (c.words.empty() ? "" : c.words[0]);
		const std::vector<std::string> log = tav_test::ModuleBoard::take_log();

		if (c.text != nullptr) {
			EXPECT_TRUE(logged(log, c.text)) << c.text;
		}
	}

	ASSERT_EQ(dataman({"status"}), -1) << "nothing started by the cases";
	ASSERT_EQ(dataman({"start", "-f", "/fs/microsd/dm_test"}), 0);
	std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(logged(log, "[dataman] dataman file set to: /fs/microsd/dm_test"));
	EXPECT_TRUE(logged(log, "[dataman] data manager file '/fs/microsd/dm_test' size is 62560 bytes"));
	EXPECT_EQ(dataman({"start", "-r"}), -1);
	EXPECT_TRUE(logged(tav_test::ModuleBoard::take_log(), "[dataman] dataman already running"));

	const mission_item_s item = waypoint(47.1, 8.7, 25.f);
	mission_item_s back{};
	ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 0, &item, sizeof(item)), 56);
	ASSERT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_0, 0, &back, sizeof(back)), 56);
	ASSERT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_0, 1, &back, sizeof(back)), 0);
	ASSERT_EQ(dm_clear(DM_KEY_SAFE_POINTS), 0);
	EXPECT_EQ(dataman({"status"}), 0);
	log = tav_test::ModuleBoard::take_log();

	// The numbers count the requests made above: one write, two reads, of which the one of the
	// empty slot counts too, and one clear. The work queue never held more than one request, as
	// each call waits for its answer. Another request added to this test changes these lines.
	for (const char *line : {"[dataman] Writes   1", "[dataman] Reads    2", "[dataman] Clears   1",
				 "[dataman] Max Q lengths work 1, free 8"}) {
		EXPECT_TRUE(logged(log, line)) << line;
	}

	EXPECT_EQ(dataman({"stop"}), 0);
	EXPECT_EQ(dataman({"status"}), -1);
	EXPECT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_0, 0, &back, sizeof(back)), -1) << "stopped";
	EXPECT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 0, &item, sizeof(item)), -1) << "stopped";
	EXPECT_EQ(dm_clear(DM_KEY_WAYPOINTS_OFFBOARD_0), -1) << "stopped";
	errno = 0;
	EXPECT_EQ(dm_lock(DM_KEY_FENCE_POINTS), -1) << "stopped";
	EXPECT_EQ(errno, EINVAL);
	// This test uses a path of its own, which the fixtures don't remove. The journal's name is the
	// store's path with .journal added.
	tav_unlink("/fs/microsd/dm_test");
	tav_unlink("/fs/microsd/dm_test.journal");
}

// A task that waits in dm_lock and keeps the result.
std::atomic<int> g_lock_result{0};
std::atomic<int> g_lock_errno{0};
std::atomic<bool> g_lock_done{false};

// The order matters: errno is saved before another call can change it, and g_lock_done is set
// last, so whoever sees it true finds both results in place. After a success the lock is given
// back, so it isn't left held by a finished task; errno means nothing in that case.
int lock_waiter_main(int, char *[])
{
	g_lock_result = dm_lock(DM_KEY_MISSION_STATE);
	g_lock_errno = errno;
	g_lock_done = true;

	if (g_lock_result == 0) {
		dm_unlock(DM_KEY_MISSION_STATE);
	}

	return 0;
}

void spawn_lock_waiter()
{
	// Must be reset before the task exists. A true left from the previous test would let
	// wait_lock_waiter() return at once with old results, and a reset after the spawn could wipe
	// out the new task's answer.
	g_lock_done = false;
	char *const argv[] = {nullptr};
	ASSERT_GE(tav_task_spawn_cmd("lock_waiter", SCHED_DEFAULT, 100, 2048, lock_waiter_main, argv), 0);
	// The task is blocked in its wait once every emulated thread is.
	emu::clock_settle();
}

// The board's time is simulated, so the loop itself has to move it on for the woken task to run.
void wait_lock_waiter()
{
	while (!g_lock_done) {
		emu::clock_advance(1000);
	}
}

TEST(DatamanLocks, AWaiterGetsTheLockWhenItIsReleased)
{
	ASSERT_EQ(dataman({"start", "-r"}), 0);
	ASSERT_EQ(dm_lock(DM_KEY_MISSION_STATE), 0);
	spawn_lock_waiter();
	// Shows that the waiter really is blocked; otherwise a lock that lets everyone in would pass
	// the test as well.
	EXPECT_FALSE(g_lock_done);
	dm_unlock(DM_KEY_MISSION_STATE);
	wait_lock_waiter();
	EXPECT_EQ(g_lock_result, 0);
	EXPECT_EQ(dataman({"stop"}), 0);
}

// The test never unlocks what it took, so the waiter can come back only through the stop. For the
// same reason the trylock after the second start proves that a start doesn't inherit a held lock.
TEST(DatamanLocks, AStopWakesAWaiterWithAFailure)
{
	ASSERT_EQ(dataman({"start", "-r"}), 0);
	ASSERT_EQ(dm_lock(DM_KEY_MISSION_STATE), 0);
	spawn_lock_waiter();
	ASSERT_FALSE(g_lock_done);
	EXPECT_EQ(dataman({"stop"}), 0);
	wait_lock_waiter();
	EXPECT_EQ(g_lock_result, -1);
	EXPECT_EQ(g_lock_errno, EINVAL);
	// A new start has both locks free again.
	ASSERT_EQ(dataman({"start", "-r"}), 0);
	EXPECT_EQ(dm_trylock(DM_KEY_MISSION_STATE), 0);
	dm_unlock(DM_KEY_MISSION_STATE);
	EXPECT_EQ(dataman({"stop"}), 0);
}

// Callers that keep the store busy while it stops all come back: served, or
// -1 once it stops; nothing is served after the first -1, and a new start
// serves again.
TEST(DatamanStop, NoCallerIsLeftWaitingAtAStop)
{
	constexpr int CALLERS = 6;

	// Where the stop meets the callers depends on thread timing, so the race is run 20 times.
	for (int round = 0; round < 20; round++) {
		ASSERT_EQ(dataman({"start", "-r"}), 0);
		std::atomic<int> started{0};
		std::atomic<bool> served_after_failure{false};
		std::vector<std::thread> callers;

		for (int c = 0; c < CALLERS; c++) {
			// c is captured by value because the loop changes it while the threads run. The rest
			// is captured by reference and stays alive, since the threads are joined before the
			// round ends. Each caller writes to its own slot.
			callers.emplace_back([&, c] {
				const mission_item_s item = waypoint(47.0 + c, 8.0, 10.f);
				started++;

				// Goes on as long as writes are served, so the stop finds requests queued or in
				// progress. The first other result ends it, and the three tries after that must
				// all return -1.
				while (dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, (unsigned)c, &item, sizeof(item)) == 56) {}

				for (int i = 0; i < 3; i++) {
					if (dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, (unsigned)c, &item, sizeof(item)) != -1) {
						served_after_failure = true;
					}
				}
			});
		}

		// Without this wait the stop could be over before some callers had made a first request,
		// and the round would test little.
		while (started < CALLERS) {
			std::this_thread::yield();
		}

		EXPECT_EQ(dataman({"stop"}), 0);

		// This is the core of the test: a caller left waiting for an answer would never end, and
		// its join would never return. The flag is read after the joins, when no thread can still
		// set it.
		for (std::thread &t : callers) {
			t.join();
		}

		EXPECT_FALSE(served_after_failure);
		mission_item_s back{};
		EXPECT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_0, 0, &back, sizeof(back)), -1);
	}

	ASSERT_EQ(dataman({"start", "-r"}), 0);
	const mission_item_s item = waypoint(47.1, 8.7, 25.f);
	EXPECT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 0, &item, sizeof(item)), 56);
	EXPECT_EQ(dataman({"stop"}), 0);
}

} // namespace

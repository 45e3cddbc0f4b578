// Power cuts during a save: at every byte of the new entry, around the
// retiring of the old one, and during and after the erase of a full sector.
// After each cut the board starts again as its start-up script does (the
// flash entry, else the backup file) and must hold exactly the old or the
// new parameter set.

#include "param_board.h"

#include <cerrno>

namespace
{

const char BACKUP[] = "/fs/microsd/parameters_backup.bson";

// A set of values for the first `count` parameters, different for each seed.
void apply_set(unsigned count, int seed)
{
	for (unsigned p = 0; p < count; p++) {
		const param_t param = static_cast<param_t>(p);

		if (param_type(param) == PARAM_TYPE_INT32) {
			const int32_t v = seed * 1000 + static_cast<int32_t>(p);
			param_set_external(param, &v, false, false);

		} else {
			const float v = static_cast<float>(seed) + 0.25f * static_cast<float>(p);
			param_set_external(param, &v, false, false);
		}
	}
}

class PowerCutTest : public param_board::Test
{
protected:
	enum Outcome { Old, New };

	struct Cut {
		enum Kind { Write, Erase } kind;
		size_t bytes;
		unsigned skip;   // writes completed before a write cut
		Outcome expected;
	};

	// The values of a set as the store holds them alone.
	static std::vector<int32_t> values_of(unsigned count, int seed)
	{
		clean_store();
		apply_set(count, seed);
		return all_values();
	}

	// The start-up script's import: the flash entry, else the backup file.
	static void start_again()
	{
		clean_store();
		ASSERT_EQ(parameter_flashfs_init(board_flash_sector_map, nullptr, 0), 0);

		if (param_import(-1) != 0) {
			const int fd = tav_open(BACKUP, O_RDONLY);
			ASSERT_GE(fd, 0) << "neither a flash entry nor a backup";
			EXPECT_EQ(param_import(fd), 0);
			tav_close(fd);
		}
	}

	// Saves the old set (seed 1), then the new one (seed 2) with the cut
	// armed: that save fails at the cut.
	static void save_with_cut(const Cut &cut, unsigned old_count, unsigned new_count)
	{
		clean_store();
		apply_set(old_count, 1);
		ASSERT_EQ(param_save_default(), 0);

		clean_store();
		apply_set(new_count, 2);
		param_board::power_cuts() = 0;

		if (cut.kind == Cut::Erase) {
			emu::flash_cut_erase(cut.bytes);

		} else {
			emu::flash_cut_after(cut.bytes, cut.skip);
		}

		EXPECT_NE(param_save_default(), 0);
		EXPECT_EQ(param_board::power_cuts(), 1u);
		emu::flash_cancel_cut();
	}

	// Saves the old set, then the new one with the cut armed; after the cut
	// the board starts again.
	void run(const Cut &cut, unsigned old_count, unsigned new_count)
	{
		SCOPED_TRACE(testing::Message() << (cut.kind == Cut::Erase ? "erase" : "write") << " cut after " << cut.bytes
			     << " bytes, " << cut.skip << " writes skipped");
		const std::vector<int32_t> old_values = values_of(old_count, 1);
		const std::vector<int32_t> new_values = values_of(new_count, 2);

		ASSERT_EQ(parameter_flashfs_erase(), 0);
		std::filesystem::remove(card() + "/parameters_backup.bson");
		ASSERT_EQ(param_set_backup_file(BACKUP), 0);
		save_with_cut(cut, old_count, new_count);

		start_again();
		const std::vector<int32_t> now = all_values();
		EXPECT_TRUE(now == old_values || now == new_values) << "a mixed or empty set";
		EXPECT_EQ(now, cut.expected == Old ? old_values : new_values);

		// Saving goes on normally afterwards.
		clean_store();
		apply_set(old_count, 3);
		const std::vector<int32_t> next = all_values();
		ASSERT_EQ(param_save_default(), 0);
		clean_store();
		ASSERT_EQ(param_import(-1), 0);
		EXPECT_EQ(all_values(), next);
	}

	static size_t entry_size(size_t document)
	{
		return (document + 19) & ~static_cast<size_t>(3);
	}

	// The flash document of a set alone.
	size_t document_size(unsigned count, int seed)
	{
		EXPECT_EQ(parameter_flashfs_erase(), 0);
		clean_store();
		apply_set(count, seed);
		EXPECT_EQ(param_save_default(), 0);
		return flash_document().size();
	}
};

TEST_F(PowerCutTest, ACutWhileTheNewEntryFollowsTheOldOneLeavesOneOfThem)
{
	// Small sets: the new entry goes behind the old one.
	const unsigned old_count = 4;
	const unsigned new_count = 6;
	const size_t document = document_size(new_count, 2);
	const size_t total = entry_size(document);
	std::vector<Cut> cuts;

	// Every byte of the new entry: header, data, padding, complete.
	for (size_t n = 0; n <= total; n++) {
		cuts.push_back({Cut::Write, n, 0, n < 16 + document ? Old : New});
	}

	// The write that retires the old entry: before, half-way and after it.
	for (size_t n = 0; n <= 2; n++) {
		cuts.push_back({Cut::Write, n, 1, New});
	}

	for (const Cut &cut : cuts) {
		run(cut, old_count, new_count);
	}
}

TEST_F(PowerCutTest, ACutAroundTheEraseOfAFullSectorLeavesTheBackup)
{
	// Sets larger than half the sector: every save erases it.
	const unsigned count = 600;
	const size_t document = document_size(count, 2);
	ASSERT_GT(2 * entry_size(document), static_cast<size_t>(emu::FLASH_PARAM_SIZE));
	const size_t total = entry_size(document);

	const Cut cuts[] = {
		{Cut::Erase, 0, 0, Old},              // nothing erased yet
		{Cut::Erase, 4, 0, New},              // the old entry damaged: the backup
		{Cut::Erase, 8192, 0, New},
		{Cut::Erase, emu::FLASH_PARAM_SIZE - 4, 0, New},
		{Cut::Write, 0, 0, New},              // erased, nothing written
		{Cut::Write, 10, 0, New},             // in the header
		{Cut::Write, total / 2, 0, New},      // in the data
		{Cut::Write, total - 1, 0, New},
		{Cut::Write, total, 0, New},          // written, then cut
	};

	for (const Cut &cut : cuts) {
		run(cut, count, count);
	}
}

TEST_F(PowerCutTest, WithoutABackupACutDuringTheEraseLosesBothSets)
{
	// One sector and no card: once the erase has begun, neither set is left.
	const unsigned count = 600;
	const std::vector<int32_t> defaults = values_of(0, 0);
	const std::vector<int32_t> old_values = values_of(count, 1);
	const struct {
		size_t bytes;
		const std::vector<int32_t> &left;
	} cuts[] = {
		{0, old_values},                       // nothing erased yet
		{4, defaults},
		{8192, defaults},
		{emu::FLASH_PARAM_SIZE - 4, defaults},
	};

	for (const auto &cut : cuts) {
		SCOPED_TRACE(testing::Message() << "erase cut after " << cut.bytes << " bytes");
		ASSERT_EQ(parameter_flashfs_erase(), 0);
		save_with_cut(Cut{Cut::Erase, cut.bytes, 0, Old}, count, count);
		EXPECT_TRUE(logged("[parameters] erasing the parameter sector without a backup"));

		clean_store();
		ASSERT_EQ(parameter_flashfs_init(board_flash_sector_map, nullptr, 0), 0);
		EXPECT_EQ(param_import(-1), cut.bytes == 0 ? 0 : -1);
		EXPECT_EQ(all_values(), cut.left);
	}
}

} // namespace

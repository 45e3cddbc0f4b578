// Saving to flash and the backup file, file export, import and
// verification, and the migration of renamed parameters, on a board in this
// process.

#include "param_board.h"

#include <parameters/flashparams/flashparams.h>
#include <parameters/param_translation.h>
#include <tinybson/tinybson.h>
#include <emulation/task.h>
#include <emulation/vfs/fs.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace
{

::testing::Environment *const g_board = ::testing::AddGlobalTestEnvironment(new param_board::Environment());

// The same file on the host is card() + "/parameters_backup.bson", which the tests read, check or
// create directly.
const char BACKUP[] = "/fs/microsd/parameters_backup.bson";

// Holds either kind of value as a double, which represents each int32 and each float exactly, so
// == is an exact comparison. A NaN never equals itself, so a document holding one cannot be
// compared this way.
struct Element {
	bson_type_t type;
	double value;

	bool operator==(const Element &o) const { return type == o.type && value == o.value; }
};

using Document = std::map<std::string, Element>;

// The document being decoded (one at a time in this program).
Document *g_collecting = nullptr;

// Called by the decoder for each node. Returning 0 at the end of the document ends the decode
// loops below, 1 keeps them going. Of two elements with the same name the first is kept, since
// emplace does not overwrite.
int collect(bson_decoder_t decoder, bson_node_t node)
{
	(void)decoder;

	if (node->type == BSON_EOO) {
		return 0;
	}

	g_collecting->emplace(node->name, Element{node->type, node->type == BSON_INT32 ? node->i : node->d});
	return 1;
}

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. After a
// decoding error the elements collected so far are returned.
Document decode_memory(const std::vector<uint8_t> &bytes)
{
	Document doc;
	// Must be set before the first bson_decoder_next, as collect writes through it. It is cleared
	// before returning because it points to a local.
	g_collecting = &doc;
	bson_decoder_s decoder{};
	EXPECT_EQ(bson_decoder_init_buf(&decoder, bytes.data(), static_cast<unsigned>(bytes.size()), collect), 0);
	int r;

	do {
		r = bson_decoder_next(&decoder);
	} while (r > 0);

	// The loop ends on 0 at the end of the document and on a negative result for an error; only
	// the first is accepted.
	EXPECT_EQ(r, 0);
	g_collecting = nullptr;
	return doc;
}

Document decode_file(const char *path)
{
	Document doc;
	const int fd = tav_open(path, O_RDONLY);
	EXPECT_GE(fd, 0) << path;

	// Without a descriptor there is nothing to decode. The expectation above has already failed
	// the test, and the caller gets an empty document.
	if (fd < 0) {
		return doc;
	}

	g_collecting = &doc;
	bson_decoder_s decoder{};
	EXPECT_EQ(bson_decoder_init_file(&decoder, fd, collect), 0);
	int r;

	do {
		r = bson_decoder_next(&decoder);
	} while (r > 0);

	EXPECT_EQ(r, 0);
	g_collecting = nullptr;
	tav_close(fd);
	return doc;
}

// Writes a document of the given elements to a file of the board.
void write_document(const char *path, const std::vector<std::pair<std::string, Element>> &elements)
{
	// O_TRUNC lets a test write one path repeatedly without leaving the tail of a longer earlier
	// document. A failed ASSERT here returns from this helper only; the calling test goes on.
	const int fd = tav_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0) << path;
	uint8_t buffer[64];
	bson_encoder_s encoder{};
	ASSERT_EQ(bson_encoder_init_buf_file(&encoder, fd, buffer, sizeof(buffer)), 0);

	for (const auto &e : elements) {
		if (e.second.type == BSON_INT32) {
			ASSERT_EQ(bson_encoder_append_int32(&encoder, e.first.c_str(), static_cast<int32_t>(e.second.value)), 0);

		} else {
			ASSERT_EQ(bson_encoder_append_double(&encoder, e.first.c_str(), e.second.value), 0);
		}
	}

	// Has to come before the close, since it completes the document through the descriptor.
	ASSERT_EQ(bson_encoder_fini(&encoder), 0);
	tav_close(fd);
}

// Gives the negated errno if the file cannot be opened, otherwise the result of param_import.
int import_file(const char *path)
{
	const int fd = tav_open(path, O_RDONLY);

	if (fd < 0) {
		return -errno;
	}

	const int r = param_import(fd);
	tav_close(fd);
	return r;
}

// The result of the open is passed on unchecked: param_verify must itself refuse a negative
// descriptor, so a file that cannot be opened fails verification too.
int verify_file(const char *path)
{
	const int fd = tav_open(path, O_RDONLY);
	const int r = param_verify(fd);

	if (fd >= 0) {
		tav_close(fd);
	}

	return r;
}

Element integer(int32_t v)
{
	return Element{BSON_INT32, static_cast<double>(v)};
}

// Widens a float as it is: real(0.35f) holds about 0.349999994, not 0.35. Expected documents must
// be built from the float to match exactly.
Element real(float v)
{
	return Element{BSON_DOUBLE, static_cast<double>(v)};
}

using PersistenceTest = param_board::Test;

TEST_F(PersistenceTest, EveryChangedValueIsSavedAndImportedMarkedSaved)
{
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	ASSERT_EQ(set_float("MPC_XY_P", 0.35f), 0);
	ASSERT_EQ(set_int("COM_ARM_AUTH_ID", 10), 0);  // changed, but equal to its default
	EXPECT_TRUE(param_value_unsaved(find("COM_DL_LOSS_T")));

	ASSERT_EQ(param_save_default(), 0);
	EXPECT_FALSE(param_value_unsaved(find("COM_DL_LOSS_T")));
	EXPECT_FALSE(param_value_unsaved(find("MPC_XY_P")));

	// The flash document includes COM_ARM_AUTH_ID although 10 is its default, because it was set.
	// The backup and exports leave such values out.
	const Document want{{"COM_ARM_AUTH_ID", integer(10)}, {"COM_DL_LOSS_T", integer(42)}, {"MPC_XY_P", real(0.35f)}};
	EXPECT_EQ(decode_memory(flash_document()), want);

	// Forgets the values in memory, so that what is read after the import can only come from
	// flash. Descriptor -1 selects the flash entry.
	clean_store();
	ASSERT_EQ(param_import(-1), 0);
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 42);
	EXPECT_EQ(get_float("MPC_XY_P"), 0.35f);
	EXPECT_FALSE(param_value_unsaved(find("COM_DL_LOSS_T")));
}

TEST_F(PersistenceTest, AnUnchangedConfigurationWritesNothing)
{
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	ASSERT_EQ(param_save_default(), 0);
	// The whole sector is compared, so even an identical entry appended behind the first would
	// show.
	const std::vector<uint8_t> before = sector();
	ASSERT_EQ(param_save_default(), 0);
	EXPECT_EQ(sector(), before);

	// A reset to the same values and a load do not write either.
	ASSERT_EQ(param_load(-1), 0);
	ASSERT_EQ(param_save_default(), 0);
	EXPECT_EQ(sector(), before);
}

TEST_F(PersistenceTest, LoadKeepsOnlyTheFlashValuesWhileImportKeepsTheOthers)
{
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	ASSERT_EQ(param_save_default(), 0);
	// Set after the save, so this value is not in the flash entry; import and load treat it
	// differently.
	ASSERT_EQ(set_float("MPC_XY_P", 0.5f), 0);

	ASSERT_EQ(param_import(-1), 0);
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 42);
	EXPECT_EQ(get_float("MPC_XY_P"), 0.5f);

	ASSERT_EQ(param_load(-1), 0);
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 42);
	// The load resets the store before importing, so MPC_XY_P falls back to its default of 0.95.
	EXPECT_EQ(get_float("MPC_XY_P"), 0.95f);
}

TEST_F(PersistenceTest, WithoutAFlashEntryTheImportFails)
{
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	EXPECT_EQ(param_import(-1), -1);
	EXPECT_EQ(param_load_default(), -1);
	// The failed load has still reset the store: 42 is gone and the default 10 is back.
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 10);
}

TEST_F(PersistenceTest, TheBackupHoldsTheValuesThatDifferFromTheirDefaults)
{
	ASSERT_EQ(param_set_backup_file(BACKUP), 0);
	EXPECT_STREQ(param_get_backup_file(), BACKUP);
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	ASSERT_EQ(set_int("COM_ARM_AUTH_ID", 10), 0);
	ASSERT_EQ(set_float("MPC_XY_P", 0.35f), 0);
	ASSERT_EQ(param_save_default(), 0);

	// COM_ARM_AUTH_ID was set to its default, so it is missing here, unlike in the flash document.
	const Document want{{"COM_DL_LOSS_T", integer(42)}, {"MPC_XY_P", real(0.35f)}};
	EXPECT_EQ(decode_file(BACKUP), want);
	EXPECT_EQ(verify_file(BACKUP), 0);
	// The backup is written under a temporary name first; after a successful save that name must
	// be gone.
	EXPECT_FALSE(std::filesystem::exists(card() + "/parameters_backup.bson.tmp"));
	EXPECT_EQ(std::filesystem::status(card() + "/parameters_backup.bson").permissions() & std::filesystem::perms::all,
		  std::filesystem::perms(0644));

	// The backup restores the set on a board whose flash entry is gone.
	ASSERT_EQ(parameter_flashfs_erase(), 0);
	clean_store();
	// Proves that flash has nothing left to offer, so the values checked below come from the
	// backup file.
	EXPECT_EQ(param_import(-1), -1);
	ASSERT_EQ(import_file(BACKUP), 0);
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 42);
	EXPECT_EQ(get_float("MPC_XY_P"), 0.35f);
}

TEST_F(PersistenceTest, AFailedBackupWriteKeepsTheLastGoodBackup)
{
	ASSERT_EQ(param_set_backup_file(BACKUP), 0);
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	ASSERT_EQ(param_save_default(), 0);
	// The backup holding 42. Its bytes must survive each of the failed saves below.
	const std::vector<uint8_t> good = host_file(card() + "/parameters_backup.bson");
	ASSERT_FALSE(good.empty());

	const std::string failed = "[parameters] backup parameter export to /fs/microsd/parameters_backup.bson failed (-1)";

	// The faults are plain function pointers, which works because the lambdas capture nothing.
	struct {
		const char *what;
		void (*inject)();
		bool reported;   // a backup that cannot be created is skipped silently
	} faults[] = {
		{"short writes", [] { emu::sd::fault_short_writes(100); }, true},
		{"a full card", [] { emu::sd::fault_enospc_after(3); }, true},
		{"a failing card", [] { emu::sd::fault_eio(100); }, false},
	};

	// Changes in each round, since saving an unchanged configuration writes nothing and would not
	// reach the fault. The three rounds save 43, 44 and 45, leaving 46 here.
	int32_t value = 43;

	for (const auto &f : faults) {
		ASSERT_EQ(set_int("COM_DL_LOSS_T", value++), 0);
		f.inject();
		{
			// The log lines are guarded by a lock. Clearing them keeps a message of an earlier
			// round from satisfying the check of this one.
			std::lock_guard<std::mutex> l(param_board::log_lines().lock);
			param_board::log_lines().lines.clear();
		}
		// The flash save is done, but a backup that failed fails the save.
		EXPECT_EQ(param_save_default(), f.reported ? -1 : 0) << f.what;
		// Cleared before the checks, which need a working card, and before the next fault is
		// armed.
		emu::sd::clear_faults();
		EXPECT_FALSE(param_value_unsaved(find("COM_DL_LOSS_T"))) << f.what;
		EXPECT_EQ(logged(failed), f.reported) << f.what;
		EXPECT_EQ(host_file(card() + "/parameters_backup.bson"), good) << f.what;
		EXPECT_FALSE(std::filesystem::exists(card() + "/parameters_backup.bson.tmp")) << f.what;
	}

	clean_store();
	ASSERT_EQ(param_import(-1), 0);
	// Flash has the value of the last round, 46 - 1 = 45, while the backup still holds 42.
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), value - 1);
}

TEST_F(PersistenceTest, ErasingTheSectorWithoutABackupIsReported)
{
	// Sets larger than half the sector: the second save erases it.
	for (int round = 0; round < 2; round++) {
		for (unsigned p = 0; p < 600; p++) {
			// Adding the round makes the second set differ from the first (parameter 5 gets 5,
			// then 6); otherwise the second save would write nothing. A float parameter simply
			// takes the integer's bits.
			const int32_t v = round + static_cast<int32_t>(p);
			param_set_external(static_cast<param_t>(p), &v, false, false);
		}

		ASSERT_EQ(param_save_default(), 0);
	}

	EXPECT_TRUE(logged("[parameters] erasing the parameter sector without a backup"));
	// Taken before the store is cleaned, to compare with what the import brings back.
	const std::vector<int32_t> saved = all_values();
	clean_store();
	ASSERT_EQ(param_import(-1), 0);
	EXPECT_EQ(all_values(), saved);
}

TEST_F(PersistenceTest, AnExportToAFileThatCannotBeOpenedFailsWithoutTouchingFlash)
{
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	ASSERT_EQ(param_save_default(), 0);
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 43), 0);
	const std::vector<uint8_t> before = sector();

	// The directory does not exist, while /etc in the next check is read-only. Each gives its own
	// negated errno.
	EXPECT_EQ(param_export("/fs/microsd/no_such_dir/params.bson", nullptr), -ENOENT);
	EXPECT_EQ(param_export("/etc/params.bson", nullptr), -EROFS);
	EXPECT_EQ(sector(), before);
	// A failed export must not mark the value 43 as saved, or a later save could miss it.
	EXPECT_TRUE(param_value_unsaved(find("COM_DL_LOSS_T")));
}

TEST_F(PersistenceTest, ExportOfDefaultsIsAnEmptyDocumentAndTheFilterSelects)
{
	ASSERT_EQ(set_int("COM_ARM_AUTH_ID", 10), 0);
	ASSERT_EQ(param_export("/fs/microsd/defaults.bson", nullptr), 0);
	// The smallest BSON document: a little-endian length word of 5, counting its own four bytes,
	// and the terminating zero.
	const std::vector<uint8_t> empty{5, 0, 0, 0, 0};
	EXPECT_EQ(host_file(card() + "/defaults.bson"), empty);

	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	ASSERT_EQ(set_float("MPC_XY_P", 0.35f), 0);
	// The filter lets only float parameters through, so COM_DL_LOSS_T is dropped although it
	// differs from its default.
	ASSERT_EQ(param_export("/fs/microsd/filtered.bson", [](param_t p) { return param_type(p) == PARAM_TYPE_FLOAT; }), 0);
	EXPECT_EQ(decode_file("/fs/microsd/filtered.bson"), (Document{{"MPC_XY_P", real(0.35f)}}));
}

// A file system that records the mode of every file it creates.
class ModeRecorder : public emu::vfs::FileSystem
{
public:
	explicit ModeRecorder(std::shared_ptr<emu::vfs::FileSystem> inner) : _inner(std::move(inner)) {}

	// Records the mode before forwarding the call, so an attempt to create a file counts even if
	// the inner file system refuses it.
	int open(const std::string &rel, int flags, mode_t mode, std::shared_ptr<emu::vfs::OpenFile> *out) override
	{
		if (flags & O_CREAT) {
			std::lock_guard<std::mutex> l(_lock);
			modes.push_back(mode);
		}

		return _inner->open(rel, flags, mode, out);
	}

	int stat(const std::string &rel, struct stat *st) override { return _inner->stat(rel, st); }
	int list(const std::string &rel, std::vector<tav_dirent_s> *out) override { return _inner->list(rel, out); }
	int unlink(const std::string &rel) override { return _inner->unlink(rel); }
	int rename(const std::string &from, const std::string &to) override { return _inner->rename(from, to); }
	bool readonly() const override { return false; }

	// Filled under the lock but read by the test without it, so read it only when no file is being
	// created.
	std::vector<mode_t> modes;

private:
	std::shared_ptr<emu::vfs::FileSystem> _inner;
	std::mutex _lock;
};

TEST_F(PersistenceTest, FilesAreCreatedReadableByAllWritableByTheOwner)
{
	const std::string host = param_board::instance_dir() + "/recorded";
	std::filesystem::create_directories(host);
	int err = 0;
	// The test keeps its own pointer to the recorder, to read the modes after the file system has
	// been mounted.
	auto recorder = std::make_shared<ModeRecorder>(emu::vfs::host_dir_fs(host, false, &err));
	ASSERT_EQ(emu::vfs::mount_fs("/fs/recorded", recorder, "vfat"), 0);

	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	ASSERT_EQ(param_export("/fs/recorded/export.bson", nullptr), 0);
	ASSERT_EQ(param_set_backup_file("/fs/recorded/backup.bson"), 0);
	ASSERT_EQ(param_save_default(), 0);
	EXPECT_EQ(verify_file("/fs/recorded/backup.bson"), 0);

	// One creation for the export and one for the backup. Verifying opens the file without O_CREAT
	// and adds nothing.
	EXPECT_EQ(recorder->modes, (std::vector<mode_t> {0644, 0644}));
	// Leaves no mount behind for the tests that follow in this process.
	EXPECT_EQ(emu::vfs::umount("/fs/recorded"), 0);
}

TEST_F(PersistenceTest, VerifyReportsTheFirstDifference)
{
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	ASSERT_EQ(set_float("MPC_XY_P", 0.35f), 0);
	ASSERT_EQ(param_export("/fs/microsd/p.bson", nullptr), 0);
	EXPECT_EQ(verify_file("/fs/microsd/p.bson"), 0);

	ASSERT_EQ(set_float("MPC_XY_P", 0.4f), 0);
	EXPECT_EQ(verify_file("/fs/microsd/p.bson"), -1);
	// Puts the float back, so that the integer alone, 41 against the exported 42, makes the next
	// verification fail.
	ASSERT_EQ(set_float("MPC_XY_P", 0.35f), 0);
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 41), 0);
	EXPECT_EQ(verify_file("/fs/microsd/p.bson"), -1);
	EXPECT_EQ(param_verify(-1), -1);

	// The store holds 41 for COM_DL_LOSS_T at this point, so the double 41 fails for its type and
	// not for its value.
	struct {
		const char *what;
		std::vector<std::pair<std::string, Element>> elements;
	} bad[] = {
		{"an unknown name", {{"NO_SUCH_PARAM", integer(1)}}},
		{"a double for an integer", {{"COM_DL_LOSS_T", real(41.f)}}},
		{"an integer for a float", {{"MPC_XY_P", integer(0)}}},
	};

	for (const auto &b : bad) {
		write_document("/fs/microsd/bad.bson", b.elements);
		EXPECT_EQ(verify_file("/fs/microsd/bad.bson"), -1) << b.what;
	}
}

TEST_F(PersistenceTest, VerificationComparesTheBitsOfAFloat)
{
	const float value = 0.35f;
	ASSERT_EQ(set_float("MPC_XY_P", value), 0);
	ASSERT_EQ(param_export("/fs/microsd/p.bson", nullptr), 0);

	// One step of the float away, far less than any tolerance would notice.
	clean_store();
	// Between 0.25 and 0.5 neighbouring floats are 2^-25 apart, about 3e-8.
	ASSERT_EQ(set_float("MPC_XY_P", nextafterf(value, 1.f)), 0);
	EXPECT_EQ(verify_file("/fs/microsd/p.bson"), -1);

	// A value that never compares equal to itself is still verified, so that
	// the backup of a store holding it is written.
	clean_store();
	const float nan = NAN;
	ASSERT_EQ(param_set_external(find("MPC_XY_P"), &nan, false, false), 0);
	ASSERT_EQ(param_set_backup_file(BACKUP), 0);
	EXPECT_EQ(param_save_default(), 0);
	EXPECT_EQ(verify_file(BACKUP), 0);
	// The map's [] would create a missing element with value 0, so isnan also shows that the
	// element was written. An == against NaN would always fail.
	EXPECT_TRUE(std::isnan(decode_file(BACKUP)["MPC_XY_P"].value));
}

TEST_F(PersistenceTest, ImportSkipsValuesAFloatCannotHold)
{
	ASSERT_EQ(set_float("MPC_XY_P", 0.5f), 0);
	// The finite cases are doubles beyond a float's range: -1e39 exceeds the largest magnitude of
	// about 3.4e38, and 1e-50 would become zero.
	const struct {
		const char *name;
		double value;
		const char *logged;
	} refused[] = {
		{"MPC_XY_P", NAN, "[parameters] ignoring MPC_XY_P: nan is out of range"},
		{"MPC_XY_VEL_MAX", INFINITY, "[parameters] ignoring MPC_XY_VEL_MAX: inf is out of range"},
		{"MPC_Z_VEL_MAX_UP", -1e39, "[parameters] ignoring MPC_Z_VEL_MAX_UP: -1e+39 is out of range"},
		{"MPC_ACC_HOR", 1e-50, "[parameters] ignoring MPC_ACC_HOR: 1e-50 is out of range"},
	};
	// Values that must be accepted. A true zero is valid, unlike 1e-50, which only turns into zero
	// when narrowed.
	std::vector<std::pair<std::string, Element>> elements{{"LNDMC_ALT_MAX", real(12.5f)}, {"MPC_ACC_DOWN_MAX", real(0.f)}};

	for (const auto &r : refused) {
		// Built directly, because real() takes a float and would narrow the value before it
		// reached the file.
		elements.push_back({r.name, Element{BSON_DOUBLE, r.value}});
	}

	write_document("/fs/microsd/in.bson", elements);
	const std::vector<int32_t> before = all_values();
	// Refused elements are skipped one by one; they do not fail the import or stop the others.
	ASSERT_EQ(import_file("/fs/microsd/in.bson"), 0);
	EXPECT_EQ(get_float("LNDMC_ALT_MAX"), 12.5f);
	EXPECT_EQ(get_float("MPC_ACC_DOWN_MAX"), 0.f);
	EXPECT_EQ(get_float("MPC_XY_P"), 0.5f);

	for (const auto &r : refused) {
		EXPECT_TRUE(logged(r.logged)) << r.logged;
		// Compares the stored bits, with the parameter number as the index.
		EXPECT_EQ(all_values()[find(r.name)], before[find(r.name)]) << r.name;
	}

	// What was imported can be saved and backed up.
	ASSERT_EQ(param_set_backup_file(BACKUP), 0);
	EXPECT_EQ(param_save_default(), 0);
	EXPECT_EQ(verify_file(BACKUP), 0);
}

TEST_F(PersistenceTest, ABackupTemporaryFileLeftByAPowerCutIsRemovedWhenTheBackupIsSelected)
{
	// The unnamed stream is destroyed at the end of the statement, which flushes and closes the
	// file before the backup is selected.
	std::ofstream(card() + "/parameters_backup.bson.tmp") << "half a document";
	std::ofstream(card() + "/parameters_backup.bson") << "the last backup";
	ASSERT_EQ(param_set_backup_file(BACKUP), 0);
	EXPECT_FALSE(std::filesystem::exists(card() + "/parameters_backup.bson.tmp"));
	EXPECT_TRUE(logged("[parameters] removing /fs/microsd/parameters_backup.bson.tmp, left by an interrupted backup"));
	// "the last backup" has 15 characters: the existing backup is left alone, even though it is no
	// valid document.
	EXPECT_EQ(host_file(card() + "/parameters_backup.bson").size(), 15u);
}

TEST_F(PersistenceTest, ImportSetsKnownMatchingElementsAndSkipsTheRest)
{
	ASSERT_EQ(set_float("MPC_XY_P", 0.5f), 0);
	write_document("/fs/microsd/in.bson", {
		{"COM_DL_LOSS_T", integer(33)},
		{"MPC_XY_P", integer(2)},             // wrong type: the value stays
		{"NO_SUCH_PARAM", integer(1)},        // unknown: skipped
		{"IMU_GYRO_NF_FREQ", real(45.f)},     // renamed to IMU_GYRO_NF0_FRQ
		{"LNDMC_ALT_MAX", real(12.5f)},
	});

	ASSERT_EQ(import_file("/fs/microsd/in.bson"), 0);
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 33);
	EXPECT_EQ(get_float("MPC_XY_P"), 0.5f);
	EXPECT_EQ(get_float("IMU_GYRO_NF0_FRQ"), 45.f);
	EXPECT_EQ(get_float("LNDMC_ALT_MAX"), 12.5f);
	EXPECT_FALSE(param_value_unsaved(find("COM_DL_LOSS_T")));
	// The skipped element leaves the unsaved mark as well as the value, so 0.5 would still go into
	// the next save.
	EXPECT_TRUE(param_value_unsaved(find("MPC_XY_P")));

	// Loading a file resets everything else first, without an autosave.
	ASSERT_EQ(set_int("COM_ARM_AUTH_ID", 12), 0);
	const int fd = tav_open("/fs/microsd/in.bson", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(param_load(fd), 0);
	tav_close(fd);
	EXPECT_EQ(get_int("COM_ARM_AUTH_ID"), 10);
	// The load discards 0.5, and the file's integer for this float is skipped again, so the
	// default remains.
	EXPECT_EQ(get_float("MPC_XY_P"), 0.95f);
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 33);
}

TEST_F(PersistenceTest, RenamedParametersAreMigrated)
{
	// Floats migrated to integers are truncated towards zero: 30.7 gives 30 and -2.9 gives -2.
	// EKF2_WIND_NOISE is divided by ten, 0.5 to 0.05, and an integer 2 becomes the double 0.2.
	struct {
		const char *from;
		Element value;
		const char *to;
		Element migrated;
	} cases[] = {
		{"NAV_GPSF_LT", real(30.7f), "FW_GPSF_LT", integer(30)},
		{"NAV_GPSF_LT", real(-2.9f), "FW_GPSF_LT", integer(-2)},
		{"NAV_GPSF_LT", integer(12), "FW_GPSF_LT", integer(12)},
		{"EKF2_WIND_NOISE", Element{BSON_DOUBLE, 0.5}, "EKF2_WIND_NSD", Element{BSON_DOUBLE, 0.05}},
		{"EKF2_WIND_NOISE", integer(2), "EKF2_WIND_NSD", Element{BSON_DOUBLE, 0.2}},
		{"IMU_GYRO_NF_BW", real(15.f), "IMU_GYRO_NF0_BW", real(15.f)},
		{"VT_PTCH_MIN", real(-5.f), "VT_PITCH_MIN", real(-5.f)},
		{"EKF2_RNG_AID", integer(1), "EKF2_RNG_CTRL", integer(1)},
		{"EKF2_HGT_MODE", integer(2), "EKF2_HGT_REF", integer(2)},
		// Without VT_F_TRANS_THR in the table the value stays.
		{"VT_PSHER_RMP_DT", real(3.f), "VT_PSHER_SLEW", real(3.f)},
		{"LAUN_CAT_MDEL", real(1.5f), "FW_LAUN_MOT_DEL", real(1.5f)},
		{"MPC_XY_P", real(0.5f), "MPC_XY_P", real(0.5f)},
	};

	for (const auto &c : cases) {
		bson_node_s node{};
		snprintf(node.name, sizeof(node.name), "%s", c.from);
		node.type = c.value.type;

		if (c.value.type == BSON_INT32) {
			node.i = static_cast<int32_t>(c.value.value);

		} else {
			node.d = c.value.value;
		}

		// The result tells whether the node was changed, which in these cases coincides with a new
		// name; MPC_XY_P passes through untouched.
		EXPECT_EQ(param_modify_on_import(&node), strcmp(c.from, c.to) != 0) << c.from;
		EXPECT_STREQ(node.name, c.to);
		EXPECT_EQ(node.type, c.migrated.type) << c.from;
		// Allows a few units in the last place, since scaled values need not match the literal
		// exactly.
		EXPECT_DOUBLE_EQ(node.type == BSON_INT32 ? node.i : node.d, c.migrated.value) << c.from;
	}
}

TEST_F(PersistenceTest, FlashImportFromAnOlderConfigurationMigrates)
{
	// A flash entry written by an older configuration.
	write_document("/fs/microsd/old.bson", {{"IMU_GYRO_NF_FREQ", real(60.f)}, {"COM_DL_LOSS_T", integer(7)}});
	const std::vector<uint8_t> file = host_file(card() + "/old.bson");
	uint8_t *buffer = nullptr;
	size_t size = file.size();
	// The buffer belongs to the flash file system. It stays in use until the write below is done
	// and is freed only then.
	ASSERT_EQ(parameter_flashfs_alloc(parameters_token, &buffer, &size), 0);
	memcpy(buffer, file.data(), file.size());
	// A successful write returns the number of document bytes, not 0.
	ASSERT_EQ(parameter_flashfs_write(parameters_token, buffer, file.size()), static_cast<int>(file.size()));
	parameter_flashfs_free();

	ASSERT_EQ(param_import(-1), 0);
	EXPECT_EQ(get_float("IMU_GYRO_NF0_FRQ"), 60.f);
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 7);
}

// Runs a file import in a task of the board, since failed attempts sleep on the board's clock.
int import_in_task(const char *path)
{
	// The task's entry is a plain function pointer and cannot capture the path, so it travels in a
	// static. The join below ensures that one import is over before the next call replaces it.
	static const char *g_path;
	g_path = path;
	char name[] = "import";
	char *argv[] = {name, nullptr};
	const int pid = emu::task_spawn("import", 100, 2048, [](int, char **) {
		return import_file(g_path);
	}, argv);

	// Lets the sleeps between attempts run out, 10 * 10000 in total. Joining without advancing the
	// clock would wait for a task that never wakes.
	for (int i = 0; i < 10; i++) {
		emu::clock_advance(10000);
	}

	return emu::task_join(pid);
}

TEST_F(PersistenceTest, FileImportTriesThreeTimes)
{
	// Storage of only 0xFF bytes counts as nothing to import and succeeds. The cut document claims
	// 20 bytes but has 7. The last is complete in form, 4 + 1 + 2 + 4 + 1 = 12 bytes, yet also
	// claims 20.
	struct {
		const char *what;
		std::vector<uint8_t> bytes;
		int result;
	} cases[] = {
		{"an empty file", {}, -1},
		{"erased storage", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
		{"a cut document", {20, 0, 0, 0, 0x10, 'A', 0}, -1},
		{"a length word that disagrees", {20, 0, 0, 0, 0x10, 'A', 0, 1, 0, 0, 0, 0}, -1},
	};

	for (const auto &c : cases) {
		std::ofstream(card() + "/in.bson", std::ios::binary).write(reinterpret_cast<const char *>(c.bytes.data()),
				static_cast<std::streamsize>(c.bytes.size()));
		EXPECT_EQ(import_in_task("/fs/microsd/in.bson"), c.result) << c.what;
	}
}

TEST_F(PersistenceTest, TheDefaultFileCannotBeTheBackupFile)
{
	EXPECT_EQ(param_set_default_file("/fs/microsd/params"), 0);
	EXPECT_EQ(param_set_default_file(nullptr), 0);
	ASSERT_EQ(param_set_backup_file(BACKUP), 0);
	EXPECT_EQ(param_set_default_file(BACKUP), -1);
	// The refused call leaves the default file unset, as the nullptr before it did.
	EXPECT_EQ(param_get_default_file(), nullptr);
	ASSERT_EQ(param_set_backup_file(nullptr), 0);
	EXPECT_EQ(param_get_backup_file(), nullptr);
	// The same path is accepted once it is no longer the backup file.
	EXPECT_EQ(param_set_default_file(BACKUP), 0);
}

} // namespace

// Imports in which setting one value fails: the flash import stops there,
// a file import goes on with the next element. Every set of this program
// goes through the wrapper below, which fails the sets of one parameter.

#include "param_board.h"

#include <atomic>

// The store's own set, and the wrapper the linker puts in its place (the
// C++ name of param_set_external).
extern "C" int __real__Z18param_set_externaltPKvbb(param_t param, const void *val, bool mark_saved,
		bool notify_changes);

namespace
{

::testing::Environment *const g_board = ::testing::AddGlobalTestEnvironment(new param_board::Environment());

// Read by every set, in whichever task it runs.
std::atomic<param_t> g_failing{PARAM_INVALID};

} // namespace

extern "C" int __wrap__Z18param_set_externaltPKvbb(param_t param, const void *val, bool mark_saved,
		bool notify_changes)
{
	if (param != PARAM_INVALID && param == g_failing) {
		return -1;
	}

	return __real__Z18param_set_externaltPKvbb(param, val, mark_saved, notify_changes);
}

namespace
{

class FailedSetTest : public param_board::Test
{
protected:
	void TearDown() override
	{
		g_failing = PARAM_INVALID;
		param_board::Test::TearDown();
	}
};

TEST_F(FailedSetTest, TheFlashImportStopsWhileAFileImportGoesOn)
{
	// Saved in name order: the failing one lies between the other two.
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	ASSERT_EQ(set_float("LNDMC_ALT_MAX", 12.5f), 0);
	ASSERT_EQ(set_float("MPC_XY_P", 0.35f), 0);
	ASSERT_EQ(param_save_default(), 0);
	ASSERT_EQ(param_export("/fs/microsd/p.bson", nullptr), 0);

	const struct {
		const char *what;
		bool flash;
		int result;
		float after;   // MPC_XY_P, behind the failing element
	} cases[] = {
		{"flash", true, -1, 0.95f},
		{"file", false, 0, 0.35f},
	};

	for (const auto &c : cases) {
		clean_store();
		g_failing = find("LNDMC_ALT_MAX");
		int result = 0;

		if (c.flash) {
			result = param_import(-1);

		} else {
			const int fd = tav_open("/fs/microsd/p.bson", O_RDONLY);
			ASSERT_GE(fd, 0);
			result = param_import(fd);
			tav_close(fd);
		}

		g_failing = PARAM_INVALID;
		EXPECT_EQ(result, c.result) << c.what;
		EXPECT_EQ(get_int("COM_DL_LOSS_T"), 42) << c.what;
		EXPECT_EQ(get_float("LNDMC_ALT_MAX"), -1.f) << c.what;
		EXPECT_EQ(get_float("MPC_XY_P"), c.after) << c.what;
	}
}

} // namespace

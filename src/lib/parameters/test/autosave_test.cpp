// The autosave on the low-priority kernel work queue, on the simulated
// clock: its delays, saves at least 2 s apart, postponed while armed,
// switched off and on, and a save that does not fit.

#include "param_board.h"

#include <tinybson/tinybson.h>

#include <nuttx/clock.h>
#include <cstring>
#include <uORB/topics/actuator_armed.h>

namespace
{

const char BACKUP[] = "/fs/microsd/parameters_backup.bson";

class AutosaveTest : public param_board::Test
{
protected:
	void SetUp() override
	{
		param_board::Test::SetUp();
		param_control_autosave(true);
		// Clear of an earlier save's spacing, on a tick boundary.
		const uint64_t start = (emu::now_us() / USEC_PER_TICK + 1) * USEC_PER_TICK + 3000000;
		emu::clock_run_until(start);
		t0 = emu::now_us();
	}

	// Runs the board until t0 + us.
	void run_until(uint64_t us) { emu::clock_run_until(t0 + us); }

	// The value of COM_DL_LOSS_T in the flash entry, -1 without one.
	static int32_t saved()
	{
		const std::vector<uint8_t> doc = flash_document();
		found = -1;
		bson_decoder_s decoder{};

		if (doc.empty() || bson_decoder_init_buf(&decoder, doc.data(), static_cast<unsigned>(doc.size()), take) != 0) {
			return -1;
		}

		while (bson_decoder_next(&decoder) > 0) {
		}

		return found;
	}

	static int take(bson_decoder_t decoder, bson_node_t node)
	{
		(void)decoder;

		if (node->type == BSON_INT32 && strcmp(node->name, "COM_DL_LOSS_T") == 0) {
			found = node->i;
		}

		return node->type == BSON_EOO ? 0 : 1;
	}

	static inline int32_t found = -1;

	static void set_armed(bool armed)
	{
		static orb_advert_t pub = nullptr;
		actuator_armed_s record{};
		record.timestamp = hrt_absolute_time();
		record.armed = armed;

		if (pub == nullptr) {
			pub = orb_advertise(ORB_ID(actuator_armed), &record);
			ASSERT_NE(pub, nullptr);

		} else {
			ASSERT_EQ(orb_publish(ORB_ID(actuator_armed), pub, &record), 0);
		}
	}

	uint64_t t0{0};
};

TEST_F(AutosaveTest, ChangesAreSavedSoonAndSavesStartAtLeastTwoSecondsApart)
{
	ASSERT_EQ(param_set_backup_file(BACKUP), 0);

	// Two sets 100 ms apart: one save, 300 ms after the first.
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	run_until(100000);
	ASSERT_EQ(set_float("MPC_XY_P", 0.35f), 0);
	run_until(299000);
	EXPECT_EQ(saved(), -1);
	run_until(300000);
	EXPECT_EQ(saved(), 42);
	EXPECT_FALSE(param_value_unsaved(find("MPC_XY_P")));

	// The save ran whole, backup included (one save lock taken once).
	EXPECT_TRUE(std::filesystem::exists(card() + "/parameters_backup.bson"));

	// A set 1 s after that save started is saved 2 s after that start.
	run_until(1300000);
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 43), 0);
	run_until(2299000);
	EXPECT_EQ(saved(), 42);
	run_until(2300000);
	EXPECT_EQ(saved(), 43);

	// Long after: 300 ms again.
	run_until(6000000);
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 44), 0);
	run_until(6299000);
	EXPECT_EQ(saved(), 43);
	run_until(6300000);
	EXPECT_EQ(saved(), 44);
}

TEST_F(AutosaveTest, WhileArmedTheSaveWaitsAndRunsWithinASecondOfDisarming)
{
	set_armed(true);
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	run_until(2500000);
	EXPECT_EQ(saved(), -1);
	EXPECT_TRUE(param_value_unsaved(find("COM_DL_LOSS_T")));

	set_armed(false);
	run_until(3299000);
	EXPECT_EQ(saved(), -1);
	run_until(3300000);
	EXPECT_EQ(saved(), 42);
}

TEST_F(AutosaveTest, SwitchedOffNothingIsSavedAndSwitchingOnSchedulesNothing)
{
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	param_control_autosave(false);  // drops the queued save
	run_until(3000000);
	EXPECT_EQ(saved(), -1);

	ASSERT_EQ(set_int("COM_DL_LOSS_T", 43), 0);
	param_control_autosave(true);
	run_until(6000000);
	EXPECT_EQ(saved(), -1);

	ASSERT_EQ(set_int("COM_DL_LOSS_T", 44), 0);
	run_until(6300000);
	EXPECT_EQ(saved(), 44);

	// Resets ask for a save too.
	ASSERT_EQ(param_reset(find("COM_DL_LOSS_T")), 0);
	run_until(9000000);
	EXPECT_EQ(saved(), -1);
}

TEST_F(AutosaveTest, ASetThatDoesNotFitTheSectorKeepsTheStoredOne)
{
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 42), 0);
	run_until(300000);
	ASSERT_EQ(saved(), 42);
	const std::vector<uint8_t> before = sector();

	// Every parameter changed: a document larger than the sector.
	for (unsigned p = 0; p < param_count(); p++) {
		int32_t v = 0;
		param_get(static_cast<param_t>(p), &v);
		param_set_external(static_cast<param_t>(p), &v, false, false);
	}

	run_until(3000000);
	EXPECT_TRUE(logged("[parameters] param export failed (-28)"));
	EXPECT_TRUE(logged("[parameters] param auto save failed (-28)"));
	EXPECT_EQ(sector(), before);
	EXPECT_TRUE(param_value_unsaved(find("COM_DL_LOSS_T")));
}

} // namespace

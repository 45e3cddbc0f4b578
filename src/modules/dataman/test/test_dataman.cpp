// The mission item store on an in-process board on the simulated clock.

#include <dataman/dataman.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("dataman"));

int dataman(std::vector<std::string> words)
{
	return tav_test::module_command(dataman_main, "dataman", std::move(words));
}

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

class DatamanRam : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_EQ(dataman({"start", "-r"}), 0); }
	void TearDown() override
	{
		EXPECT_EQ(dataman({"stop"}), 0);
		emu::clock_advance(10000);
	}
};

TEST_F(DatamanRam, MissionItemWrittenAndReadBack)
{
	const mission_item_s item = waypoint(47.1, 8.7, 25.f);
	ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 3, &item, sizeof(item)), (ssize_t)sizeof(item));
	mission_item_s back{};
	ASSERT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_0, 3, &back, sizeof(back)), (ssize_t)sizeof(back));
	EXPECT_EQ(memcmp(&item, &back, sizeof(item)), 0);
	EXPECT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_1, 3, &back, sizeof(back)), 0);
}

} // namespace

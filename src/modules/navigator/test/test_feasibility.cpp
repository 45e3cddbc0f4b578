// Mission feasibility on the navigator of an in-process board: a table of
// missions, each rejected with its own text (or accepted), for multicopters
// and fixed-wing vehicles, with the geofence tested without its debounce.
#include "navigator_fixture.h"

#include "mission_feasibility_checker.h"

#include <dataman/dataman.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using namespace nav_test;
using vs = vehicle_status_s;

// A loiter whose radius matters to the landing check: with 80 m around home, a landing point 50 m
// north lies inside the orbit.
mission_item_s loiter_to_alt(float north_m, float east_m, float height_m, float radius)
{
	mission_item_s i = mission_item(NAV_CMD_LOITER_TO_ALT, north_m, east_m, height_m);
	i.loiter_radius = radius;
	return i;
}

// A parameter to set for one case. The value is held as a float for both kinds, and is_int picks
// the set_param() overload.
struct Param {
	const char *name;
	float value;
	bool is_int;
};

// One mission with the vehicle and parameters it is checked under. The rejection is matched as a
// part of the log, so it need not be the whole line.
struct Case {
	const char *what;
	std::vector<mission_item_s> items;
	const char *rejection;   // nullptr: feasible
	uint8_t vehicle_type;
	bool landed;
	std::vector<Param> params;
};

// Adds a running dataman to the navigator, since the checker is given only a count and a storage
// key and the items themselves have to be in the store.
class FeasibilityTest : public NavigatorFixture
{
protected:
	void SetUp() override
	{
		NavigatorFixture::SetUp();
		ASSERT_EQ(tav_test::module_command(dataman_main, "dataman", {"start", "-r"}), 0);
	}

	void TearDown() override
	{
		// Undoes SetUp() in reverse order: the store stops while the navigator still exists, then
		// the base class destroys it.
		EXPECT_EQ(tav_test::module_command(dataman_main, "dataman", {"stop"}), 0);
		NavigatorFixture::TearDown();
	}

	// Writes the items from index 0 and returns the mission that refers to them. Items of a
	// longer, earlier mission stay in the store behind the new ones; mission.count keeps them out.
	static mission_s store(const std::vector<mission_item_s> &items)
	{
		for (size_t i = 0; i < items.size(); i++) {
			// EXPECT and not ASSERT, because a fatal assertion returns without a value and so
			// works only in void functions.
			EXPECT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, i, &items[i], sizeof(items[i])), (ssize_t)sizeof(items[i]));
		}

		mission_s mission{};
		mission.count = static_cast<uint16_t>(items.size());
		mission.dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_0;
		return mission;
	}

	// Checks one mission from a fresh set of parameters. The navigator and the store carry over
	// from one call to the next, so a fence stored before the call stays in force.
	void run(const Case &c)
	{
		SCOPED_TRACE(c.what);
		param_reset_all();

		for (const Param &p : c.params) {
			if (p.is_int) {
				// param_set() gets a bare pointer, so the type has to match the parameter: the
				// bits of 1.f read as an int32_t would be 1065353216, not 1.
				set_param(p.name, static_cast<int32_t>(p.value));

			} else {
				set_param(p.name, p.value);
			}
		}

		_navigator->params_update();
		VehicleState v;
		v.vehicle_type = c.vehicle_type;
		v.landed = c.landed;
		v.height_m = c.landed ? 0.f : 10.f;
		// The checker needs the home and vehicle state that this cycle brings in. The vehicle is
		// placed at home, so a waypoint's distance north is also its distance from the vehicle.
		fly(v);
		// Drops what the cycle itself logged, so that the texts searched below come from the
		// check.
		tav_test::ModuleBoard::take_log();

		const mission_s mission = store(c.items);
		const bool feasible = MissionFeasibilityChecker(_navigator.get()).checkMissionFeasible(mission);
		const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
		const std::string all = joined(log);

		if (c.rejection == nullptr) {
			EXPECT_TRUE(feasible) << all;
			// A rejected case before this one left the warning raised on the same navigator, so
			// this also shows that it is lowered again.
			EXPECT_FALSE(_navigator->get_mission_result()->warning);
			// A feasible mission may still log a warning, as the waypoint below home does, but not
			// a rejection.
			EXPECT_EQ(all.find("rejected"), std::string::npos) << all;

		} else {
			EXPECT_FALSE(feasible) << all;
			EXPECT_TRUE(_navigator->get_mission_result()->warning);
			EXPECT_NE(all.find(c.rejection), std::string::npos) << "expected \"" << c.rejection << "\" in " << all;
		}
	}
};

constexpr uint8_t MC = vs::VEHICLE_TYPE_ROTARY_WING;
constexpr uint8_t FW = vs::VEHICLE_TYPE_FIXED_WING;

TEST_F(FeasibilityTest, MissionsRejectedWithTheirTexts)
{
	const mission_item_s takeoff = mission_item(NAV_CMD_TAKEOFF, 0.f, 0.f, 10.f);
	const mission_item_s wp = mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f);
	const mission_item_s land = mission_item(NAV_CMD_LAND, 200.f, 0.f, 0.f);
	// Same place as wp, which gives the distance of 0 meters in the expected text.
	mission_item_s gate = mission_item(NAV_CMD_CONDITION_GATE, 100.f, 0.f);
	// Stands second in its mission and is reported as item 1: this text counts from zero, while
	// the geofence's text counts waypoints from one.
	mission_item_s bogus = mission_item(999);
	mission_item_s takeoff_low = takeoff;
	// Altitudes from mission_item() are relative to home, so 0 is exactly the home altitude, and
	// that is already too low for a takeoff.
	takeoff_low.altitude = 0.f;
	mission_item_s land_start = mission_item(NAV_CMD_DO_LAND_START);
	mission_item_s rtl = mission_item(NAV_CMD_RETURN_TO_LAUNCH);
	mission_item_s loiter_time = mission_item(NAV_CMD_LOITER_TIME_LIMIT, 100.f, 0.f, 20.f);
	mission_item_s wp_low = mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f, -5.f);

	// The fixed-wing slopes straddle the 5 degree setting: 60 m down over 300 m is about 11.3
	// degrees, over 1000 m about 3.4. The same mistake can have a different text per vehicle type,
	// as a landing placed first shows, so a case has to name the type it means.
	const Case cases[] = {
		{"takeoff, waypoint, landing", {takeoff, wp, land}, nullptr, MC, true, {}},
		{"a waypoint below home only warns", {wp_low, land}, nullptr, MC, false, {}},
		{"first waypoint 1500 m away", {mission_item(NAV_CMD_WAYPOINT, 1500.f, 0.f), land}, "First waypoint too far away: 1500m, 900 max", MC, false, {}},
		{"first waypoint within a raised limit", {mission_item(NAV_CMD_WAYPOINT, 1500.f, 0.f)}, nullptr, MC, false, {{"MIS_DIST_1WP", 2000.f, false}}},
		{"takeoff at home altitude", {takeoff_low, wp}, "Mission rejected: Takeoff altitude below home altitude!", MC, true, {}},
		{"takeoff after a waypoint", {wp, takeoff}, "Mission rejected: takeoff not first waypoint item", MC, true, {}},
		{"a landing first while landed", {land, wp}, "Mission rejected: starts with landing", MC, true, {}},
		{"an unknown command", {wp, bogus}, "Mission rejected: item 1: unsupported cmd: 999", MC, false, {}},
		{"a gate on its waypoint", {wp, gate}, "Distance between waypoint and gate too close: 0 meters", MC, false, {}},
		{"takeoff required", {wp, land}, "Mission rejected: Takeoff waypoint required.", MC, false, {{"MIS_TKO_LAND_REQ", 1, true}}},
		{"landing required", {takeoff, wp}, "Mission rejected: Landing waypoint/pattern required.", MC, true, {{"MIS_TKO_LAND_REQ", 2, true}}},
		{"both required", {takeoff, wp}, "Mission rejected: Takeoff or Landing item missing.", MC, true, {{"MIS_TKO_LAND_REQ", 3, true}}},
		{"both or neither: only takeoff", {takeoff, wp}, "Mission rejected: Add Landing item or remove Takeoff.", MC, true, {{"MIS_TKO_LAND_REQ", 4, true}}},
		{"both or neither: only landing", {wp, land}, "Mission rejected: Add Takeoff item or remove Landing.", MC, false, {{"MIS_TKO_LAND_REQ", 4, true}}},
		{"both or neither: neither", {wp}, nullptr, MC, false, {{"MIS_TKO_LAND_REQ", 4, true}}},
		// Landing patterns of a fixed-wing vehicle.
		{"fixed-wing landing 300 m after a waypoint 60 m higher", {mission_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 60.f), mission_item(NAV_CMD_LAND, 300.f, 0.f, 0.f)},
			"Mission rejected: the landing glide slope is steeper than the vehicle setting of 5.0 degrees.", FW, false, {}},
		{"fixed-wing landing 1000 m after it", {mission_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 60.f), mission_item(NAV_CMD_LAND, 1000.f, 0.f, 0.f)}, nullptr, FW, false, {}},
		{"approach below the landing", {mission_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 0.f), mission_item(NAV_CMD_LAND, 300.f, 0.f, 10.f)},
			"Mission rejected: the approach waypoint must be above the landing point.", FW, false, {}},
		{"landing inside the orbit", {loiter_to_alt(0.f, 0.f, 60.f, 80.f), mission_item(NAV_CMD_LAND, 50.f, 0.f, 0.f)},
			"Mission rejected: the landing point must be outside the orbit radius.", FW, false, {}},
		{"landing after a timed loiter", {loiter_time, mission_item(NAV_CMD_LAND, 1100.f, 0.f, 0.f)},
			"Mission rejected: unsupported landing approach entrance waypoint type.", FW, false, {}},
		{"two land starts", {wp, land_start, land_start, mission_item(NAV_CMD_WAYPOINT, 500.f, 0.f, 40.f), mission_item(NAV_CMD_LAND, 1500.f, 0.f, 0.f)},
			"Mission rejected: more than one land start.", FW, false, {}},
		{"a landing first while flying", {mission_item(NAV_CMD_LAND, 100.f, 0.f, 0.f)}, "Mission rejected: starts with land waypoint.", FW, false, {}},
		{"return after a land start", {wp, land_start, rtl}, "Mission rejected: land start item before RTL item not possible.", FW, false, {}},
		{"land start after the landing", {mission_item(NAV_CMD_WAYPOINT, 0.f, 0.f, 40.f), mission_item(NAV_CMD_LAND, 1000.f, 0.f, 0.f), land_start},
			"Mission rejected: invalid land start.", FW, false, {}},
	};

	// The checks in run() are not fatal, so one failing case does not hide those after it; the
	// trace names the case.
	for (const Case &c : cases) {
		run(c);
	}
}

// Without a home altitude no mission is feasible; an empty one never is.
TEST_F(FeasibilityTest, NeedsHomeAndItems)
{
	fly(VehicleState{});
	// Has to follow fly(), which publishes a valid home. The zeroed record leaves valid_alt and
	// valid_hpos false, and the extra cycle lets the navigator take it in.
	home_position_s home{};
	home.timestamp = hrt_absolute_time();
	tav_test::publish_record(ORB_ID(home_position), home);
	_navigator->cycle();
	tav_test::ModuleBoard::take_log();

	EXPECT_FALSE(MissionFeasibilityChecker(_navigator.get()).checkMissionFeasible(store({mission_item(NAV_CMD_WAYPOINT)})));
	const std::string log = joined(tav_test::ModuleBoard::take_log());
	EXPECT_NE(log.find("Not yet ready for mission, no position lock."), std::string::npos) << log;
	EXPECT_FALSE(MissionFeasibilityChecker(_navigator.get()).checkMissionFeasible(mission_s{}));
}

// An outside waypoint is rejected on its first test, whatever GF_COUNT.
TEST_F(FeasibilityTest, WaypointOutsideTheFence)
{
	const float half = 500.f;
	// North and east offsets in order around the square; swapping two neighbours would make its
	// edges cross.
	const float corners[4][2] = {{-half, -half}, {half, -half}, {half, half}, {-half, half}};

	for (unsigned i = 0; i < 4; i++) {
		mission_fence_point_s p{};
		offset_from_home(corners[i][0], corners[i][1], p.lat, p.lon);
		p.nav_cmd = NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION;
		p.vertex_count = 4;
		p.frame = NAV_FRAME_GLOBAL;
		// Index 0 of the fence store holds the statistics, so the vertices take 1 to 4.
		ASSERT_EQ(dm_write(DM_KEY_FENCE_POINTS, i + 1, &p, sizeof(p)), (ssize_t)sizeof(p));
	}

	// Four points and an update counter of 1, written after the vertices so that the count does
	// not announce points that are not there yet.
	mission_stats_entry_s stats{4, 1};
	ASSERT_EQ(dm_write(DM_KEY_FENCE_POINTS, 0, &stats, sizeof(stats)), (ssize_t)sizeof(stats));

	run({"inside the fence", {mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f), mission_item(NAV_CMD_WAYPOINT, 400.f, 0.f)}, nullptr, MC, false,
		{{"GF_COUNT", 5, true}}});
	// At 700 m north the second waypoint is 200 m beyond the edge. The check runs once here, so a
	// count of 5 applied to it would let the mission pass.
	run({"the second waypoint outside", {mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f), mission_item(NAV_CMD_WAYPOINT, 700.f, 0.f)},
	     "Geofence violation for waypoint 2", MC, false, {{"GF_COUNT", 5, true}}});
	// 100 m north is well inside the polygon, so only the height, 80 m against a limit of 50 m,
	// can reject this one.
	run({"too high above home", {mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f, 80.f)}, "Geofence violation for waypoint 1", MC, false,
		{{"GF_MAX_VER_DIST", 50.f, false}}});
}

} // namespace

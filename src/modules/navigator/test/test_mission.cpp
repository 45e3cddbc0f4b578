// The mission mode on the navigator of an in-process board, driven with
// synthetic positions: item by item from the store (with the takeoff it
// inserts and the move over the landing point), DO_JUMP repeats and loops,
// resuming after an interruption and after a restart, and the reverse and
// fast-forward orders.
#include "navigator_fixture.h"

#include <dataman/dataman.h>
#include <tav_test/topic_bus.h>
#include <uORB/topics/mission.h>
#include <uORB/topics/mission_result.h>
#include <uORB/topics/navigator_mission_item.h>
#include <uORB/topics/position_setpoint_triplet.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using namespace nav_test;
using vs = vehicle_status_s;
using ps = position_setpoint_s;
using tav_test::TopicReader;

mission_item_s jump(int16_t target, uint16_t repeats)
{
	mission_item_s i = mission_item(NAV_CMD_DO_JUMP);
	i.do_jump_mission_index = target;
	i.do_jump_repeat_count = repeats;
	return i;
}

// Where a setpoint is, north and east of home (m).
void where(const ps &sp, float &north, float &east)
{
	from_home(sp.lat, sp.lon, north, east);
}

class MissionTest : public NavigatorFixture
{
protected:
	void SetUp() override
	{
		NavigatorFixture::SetUp();
		ASSERT_EQ(tav_test::module_command(dataman_main, "dataman", {"start", "-r"}), 0);
	}

	void TearDown() override
	{
		EXPECT_EQ(tav_test::module_command(dataman_main, "dataman", {"stop"}), 0);
		NavigatorFixture::TearDown();
	}

	// Stores the items and the mission state and announces the mission, as
	// the mission protocol does after an upload.
	void upload(const std::vector<mission_item_s> &items)
	{
		for (size_t i = 0; i < items.size(); i++) {
			ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, i, &items[i], sizeof(items[i])), (ssize_t)sizeof(items[i]));
		}

		mission_s mission{};
		mission.timestamp = hrt_absolute_time();
		mission.count = static_cast<uint16_t>(items.size());
		mission.dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_0;
		mission.current_seq = 0;
		ASSERT_EQ(dm_write(DM_KEY_MISSION_STATE, 0, &mission, sizeof(mission)), (ssize_t)sizeof(mission));
		tav_test::publish_record(ORB_ID(mission), mission);
	}

	// Runs cycles 100 ms apart; returns the last published triplet.
	position_setpoint_triplet_s step(const VehicleState &v, int cycles = 1)
	{
		for (int i = 0; i < cycles; i++) {
			emu::clock_advance(100 * ms);
			fly(v);
		}

		return *_navigator->get_position_setpoint_triplet();
	}

	// Puts the vehicle on the current setpoint and runs until the mission
	// moves on (or `cycles` pass).
	position_setpoint_triplet_s reach_current(VehicleState &v, int cycles = 5)
	{
		const ps current = _navigator->get_position_setpoint_triplet()->current;
		where(current, v.north_m, v.east_m);
		v.height_m = current.alt - kHomeAlt;
		v.landed = false;
		return step(v, cycles);
	}

	int32_t index() { return _navigator->mission().get_current_mission_index(); }

	static mission_s stored_state()
	{
		mission_s state{};
		dm_read(DM_KEY_MISSION_STATE, 0, &state, sizeof(state));
		return state;
	}

	VehicleState on_ground()
	{
		VehicleState v;
		v.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
		v.landed = true;
		v.height_m = 0.f;
		return v;
	}

	TopicReader<mission_result_s> _results{ORB_ID(mission_result)};
};

// A landed multicopter flies takeoff (inserted), two waypoints and the
// landing (with the move over the landing point first), item by item, and
// reports each in the mission result.
TEST_F(MissionTest, FliesItemByItem)
{
	upload({mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f), mission_item(NAV_CMD_WAYPOINT, 100.f, 100.f), mission_item(NAV_CMD_LAND, 0.f, 100.f, 0.f)});
	VehicleState v = on_ground();
	v.armed = false;
	step(v, 2);
	ASSERT_TRUE(_navigator->get_mission_result()->valid);
	EXPECT_EQ(_navigator->get_mission_result()->seq_total, 3);

	tav_test::ModuleBoard::take_log();
	v.armed = true;
	position_setpoint_triplet_s t = step(v);
	std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(logged(log, "Takeoff to 20.0 meters above home")) << joined(log);
	EXPECT_EQ(_navigator->mission().get_work_item_type(), Mission::WORK_ITEM_TYPE_TAKEOFF);
	EXPECT_EQ(t.current.type, ps::SETPOINT_TYPE_TAKEOFF);
	EXPECT_FLOAT_EQ(t.current.alt, kHomeAlt + 20.f);
	float north = 0.f;
	float east = 0.f;
	where(t.current, north, east);
	EXPECT_NEAR(north, 0.f, 0.1f) << "straight up";
	ASSERT_TRUE(t.next.valid);
	where(t.next, north, east);
	EXPECT_NEAR(north, 100.f, 0.1f) << "then the first waypoint";

	// Still low: the takeoff holds.
	v.landed = false;
	v.height_m = 5.f;
	t = step(v, 3);
	EXPECT_EQ(t.current.type, ps::SETPOINT_TYPE_TAKEOFF);

	// At altitude the first waypoint follows.
	v.height_m = 19.5f;
	t = step(v);
	EXPECT_EQ(t.current.type, ps::SETPOINT_TYPE_POSITION);
	where(t.current, north, east);
	EXPECT_NEAR(north, 100.f, 0.1f);
	EXPECT_EQ(index(), 0);

	t = reach_current(v);
	EXPECT_EQ(index(), 1);
	EXPECT_EQ(_navigator->get_mission_result()->seq_reached, 0);
	EXPECT_EQ(_navigator->get_mission_result()->seq_current, 1);
	where(t.current, north, east);
	EXPECT_NEAR(east, 100.f, 0.1f);
	EXPECT_EQ(stored_state().current_seq, 1) << "the store keeps the current item";

	// The landing 100 m away: over it at the current altitude first.
	t = reach_current(v);
	EXPECT_EQ(index(), 2);
	EXPECT_EQ(_navigator->mission().get_work_item_type(), Mission::WORK_ITEM_TYPE_MOVE_TO_LAND);
	EXPECT_EQ(t.current.type, ps::SETPOINT_TYPE_POSITION);
	EXPECT_FLOAT_EQ(t.current.alt, kHomeAlt + 20.f);
	ASSERT_TRUE(t.next.valid);
	EXPECT_EQ(t.next.type, ps::SETPOINT_TYPE_LAND);

	t = reach_current(v);
	EXPECT_EQ(t.current.type, ps::SETPOINT_TYPE_LAND);
	where(t.current, north, east);
	EXPECT_NEAR(north, 0.f, 0.1f);
	EXPECT_NEAR(east, 100.f, 0.1f);

	// Down: the mission ends.
	tav_test::ModuleBoard::take_log();
	_results.records();
	v.height_m = 0.f;
	v.landed = true;
	t = step(v);
	log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(logged(log, "Mission finished, landed")) << joined(log);
	EXPECT_EQ(t.current.type, ps::SETPOINT_TYPE_IDLE);
	const std::vector<mission_result_s> results = _results.records();
	ASSERT_FALSE(results.empty());
	EXPECT_TRUE(results.back().finished);
	EXPECT_EQ(results.back().seq_reached, 2);
}

// An interrupted mission resumes at its current item.
TEST_F(MissionTest, ResumesAfterInterruption)
{
	upload({mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f), mission_item(NAV_CMD_WAYPOINT, 200.f, 0.f), mission_item(NAV_CMD_WAYPOINT, 300.f, 0.f)});
	VehicleState v;
	v.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	v.height_m = 20.f;
	step(v, 2);
	reach_current(v);
	ASSERT_EQ(index(), 1);

	// A hold in between.
	v.nav_state = vs::NAVIGATION_STATE_AUTO_LOITER;
	v.north_m = 150.f;
	step(v, 3);
	EXPECT_FALSE(_navigator->mission().isActive());
	v.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	position_setpoint_triplet_s t = step(v);
	EXPECT_EQ(index(), 1);
	float north = 0.f;
	float east = 0.f;
	where(t.current, north, east);
	EXPECT_NEAR(north, 200.f, 0.1f) << "on to the second waypoint";

}

// A DO_JUMP back to the start with 2 repeats is taken twice, then the
// mission goes on after it; a disarmed reset restores the repeats. Two jumps
// pointing at each other are given up.
TEST_F(MissionTest, JumpRepeatsAndLoops)
{
	upload({mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f), mission_item(NAV_CMD_WAYPOINT, 200.f, 0.f), jump(0, 2),
		mission_item(NAV_CMD_WAYPOINT, 300.f, 0.f)});
	VehicleState v;
	v.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	v.height_m = 20.f;
	step(v, 2);
	_results.records();
	tav_test::ModuleBoard::take_log();

	std::vector<int32_t> flown{index()};
	std::vector<mission_result_s> results;

	for (int i = 0; i < 6; i++) {
		VehicleState at = v;
		const ps current = _navigator->get_position_setpoint_triplet()->current;
		where(current, at.north_m, at.east_m);

		for (int n = 0; n < 5; n++) {
			step(at);
			const std::vector<mission_result_s> r = _results.records();
			results.insert(results.end(), r.begin(), r.end());
		}

		flown.push_back(index());
	}

	EXPECT_EQ(flown, (std::vector<int32_t> {0, 1, 0, 1, 0, 1, 3}));
	EXPECT_TRUE(logged(tav_test::ModuleBoard::take_log(), "DO JUMP repetitions completed."));
	const bool jump_reported = std::any_of(results.begin(), results.end(), [](const mission_result_s & r) {
		return r.item_do_jump_changed && r.item_changed_index == 2 && r.item_do_jump_remaining == 0;
	});
	EXPECT_TRUE(jump_reported);
	mission_item_s stored{};
	ASSERT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_0, 2, &stored, sizeof(stored)), (ssize_t)sizeof(stored));
	EXPECT_EQ(stored.do_jump_current_count, 2);

	// Disarmed: back to the start with the repeats restored.
	v.armed = false;
	v.landed = true;
	step(v, 3);
	ASSERT_EQ(dm_read(DM_KEY_WAYPOINTS_OFFBOARD_0, 2, &stored, sizeof(stored)), (ssize_t)sizeof(stored));
	EXPECT_EQ(stored.do_jump_current_count, 0);
	EXPECT_EQ(index(), 0);
	EXPECT_EQ(stored_state().current_seq, 0);

	// Jumps in a loop of their own.
	upload({mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f), jump(2, 5), jump(1, 5), mission_item(NAV_CMD_WAYPOINT, 300.f, 0.f)});
	v = VehicleState{};
	v.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	v.height_m = 20.f;
	step(v, 2);
	tav_test::ModuleBoard::take_log();
	const position_setpoint_triplet_s t = reach_current(v);
	const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(logged(log, "DO JUMP is cycling, giving up.")) << joined(log);
	EXPECT_TRUE(logged(log, "Mission finished, loitering")) << joined(log);
	EXPECT_EQ(t.current.type, ps::SETPOINT_TYPE_LOITER);
}

// The return state with RTL_TYPE 2 picks the order: without a landing in
// the mission it flies back over the position items as plain waypoints and
// ends loitering before the first; with one it goes on in fast-forward,
// where a loiter is a waypoint without its hold.
TEST_F(MissionTest, ReverseAndFastForward)
{
	set_param("RTL_TYPE", int32_t(2));
	_navigator->params_update();
	mission_item_s hold = mission_item(NAV_CMD_LOITER_TIME_LIMIT, 200.f, 0.f);
	hold.time_inside = 60.f;
	upload({mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f), hold, mission_item(NAV_CMD_DO_CHANGE_SPEED), mission_item(NAV_CMD_WAYPOINT, 300.f, 0.f)});
	VehicleState v;
	v.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	v.height_m = 20.f;
	step(v, 2);
	reach_current(v);
	reach_current(v, 610);
	ASSERT_EQ(index(), 3);

	// Reverse: back over 1 and 0 as waypoints, then the end.
	tav_test::ModuleBoard::take_log();
	v.nav_state = vs::NAVIGATION_STATE_AUTO_RTL;
	position_setpoint_triplet_s t = step(v);
	std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(logged(log, "RTL Mission activated, fly mission in reverse")) << joined(log);
	EXPECT_EQ(_navigator->get_navigation_mode(), &_navigator->mission());
	EXPECT_EQ(_navigator->get_mission_result()->execution_mode, mission_result_s::MISSION_EXECUTION_MODE_REVERSE);
	EXPECT_EQ(index(), 1);
	EXPECT_EQ(t.current.type, ps::SETPOINT_TYPE_POSITION) << "the loiter is a waypoint";
	float north = 0.f;
	float east = 0.f;
	where(t.current, north, east);
	EXPECT_NEAR(north, 200.f, 0.1f);
	t = reach_current(v);
	EXPECT_EQ(index(), 0) << "no hold at the loiter";
	t = reach_current(v);
	EXPECT_EQ(index(), -1);
	log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(logged(log, "Reverse Mission finished, loitering")) << joined(log);
	EXPECT_EQ(t.current.type, ps::SETPOINT_TYPE_LOITER);
	EXPECT_TRUE(_navigator->get_mission_result()->finished);

	// With a landing: fast-forward from the loiter, which holds in normal order.
	v.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	v.north_m = 0.f;
	step(v, 2);
	upload({mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f), hold, mission_item(NAV_CMD_WAYPOINT, 300.f, 0.f), mission_item(NAV_CMD_DO_LAND_START),
		mission_item(NAV_CMD_WAYPOINT, 400.f, 0.f), mission_item(NAV_CMD_LAND, 400.f, 0.f, 0.f)});
	v.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	step(v, 2);
	ASSERT_EQ(index(), 0);
	reach_current(v);
	reach_current(v, 20);
	EXPECT_EQ(index(), 1) << "the loiter holds its 60 s";
	v.nav_state = vs::NAVIGATION_STATE_AUTO_RTL;
	t = step(v, 2);
	EXPECT_EQ(_navigator->mission().get_execution_mode(), mission_result_s::MISSION_EXECUTION_MODE_FAST_FORWARD);
	EXPECT_EQ(index(), 2) << "on at once";
	where(t.current, north, east);
	EXPECT_NEAR(north, 300.f, 0.1f);
}

// The return state with RTL_TYPE 2 and a landing in the mission flies on to
// the landing in fast-forward order; a mission that fails its checks is
// not flown.
TEST_F(MissionTest, ReturnToTheMissionLandingAndInvalidMissions)
{
	upload({mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f), mission_item(NAV_CMD_WAYPOINT, 200.f, 0.f), mission_item(NAV_CMD_DO_LAND_START),
		mission_item(NAV_CMD_WAYPOINT, 300.f, 0.f), mission_item(NAV_CMD_LAND, 300.f, 0.f, 0.f)});
	set_param("RTL_TYPE", int32_t(2));
	_navigator->params_update();
	VehicleState v;
	v.nav_state = vs::NAVIGATION_STATE_POSCTL;
	v.height_m = 20.f;
	step(v, 2);
	EXPECT_TRUE(_navigator->mission().get_land_start_available());
	EXPECT_EQ(_navigator->mission().get_land_start_index(), 3);

	v.nav_state = vs::NAVIGATION_STATE_AUTO_RTL;
	position_setpoint_triplet_s t = step(v);
	EXPECT_EQ(_navigator->get_navigation_mode(), &_navigator->mission());
	EXPECT_EQ(_navigator->mission().get_execution_mode(), mission_result_s::MISSION_EXECUTION_MODE_FAST_FORWARD);
	EXPECT_EQ(index(), 3) << "the landing start";
	float north = 0.f;
	float east = 0.f;
	where(t.current, north, east);
	EXPECT_NEAR(north, 300.f, 0.1f);

	// A mission whose first waypoint is 5 km away is not flown.
	upload({mission_item(NAV_CMD_WAYPOINT, 5000.f, 0.f)});
	tav_test::ModuleBoard::take_log();
	v.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	t = step(v, 2);
	const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(logged(log, "First waypoint too far away")) << joined(log);
	EXPECT_FALSE(_navigator->get_mission_result()->valid);
	EXPECT_EQ(t.current.type, ps::SETPOINT_TYPE_LOITER);
	where(t.current, north, east);
	EXPECT_LT(north, 400.f) << "holds instead of flying off";
}

// The return mode's own flight to the stored mission's landing sequence: its
// start (with the start item's loiter radius) is the destination of a
// mission-landing return, and of a closest return when nearer than home.
TEST_F(MissionTest, ReturnModeFliesToTheStoredLandingStart)
{
	mission_item_s start = mission_item(NAV_CMD_WAYPOINT, 300.f, 0.f, 25.f);
	start.loiter_radius = 75.f;
	upload({mission_item(NAV_CMD_WAYPOINT, 100.f, 0.f), mission_item(NAV_CMD_DO_LAND_START), start,
		mission_item(NAV_CMD_LAND, 350.f, 0.f, 0.f)});

	const struct {
		int32_t rtl_type;
		float north_m;
		RTL::RTLDestinationType expected;
	} cases[] = {
		{RTL::RTL_TYPE_HOME_OR_RALLY, 250.f, RTL::RTL_DESTINATION_HOME},
		{RTL::RTL_TYPE_MISSION_LANDING, 50.f, RTL::RTL_DESTINATION_MISSION_LANDING},
		{RTL::RTL_TYPE_CLOSEST, 100.f, RTL::RTL_DESTINATION_HOME},
		{RTL::RTL_TYPE_CLOSEST, 250.f, RTL::RTL_DESTINATION_MISSION_LANDING},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		set_param("RTL_TYPE", c.rtl_type);
		_navigator->params_update();
		VehicleState v;
		v.nav_state = vs::NAVIGATION_STATE_POSCTL;
		v.north_m = c.north_m;
		v.height_m = 20.f;
		step(v, 2);
		ASSERT_TRUE(_navigator->mission().get_land_start_available());
		EXPECT_EQ(_navigator->mission().get_land_start_index(), 2);

		_navigator->rtl().find_RTL_destination();
		const RTL::RTLPosition &d = _navigator->rtl().get_destination();
		const bool to_landing = c.expected == RTL::RTL_DESTINATION_MISSION_LANDING;
		EXPECT_EQ(d.type, c.expected);
		float north = 0.f;
		float east = 0.f;
		from_home(d.lat, d.lon, north, east);
		EXPECT_NEAR(north, to_landing ? 300.f : 0.f, 0.1f);
		EXPECT_FLOAT_EQ(d.alt, to_landing ? kHomeAlt + 25.f : kHomeAlt);

		if (!to_landing) {
			continue;
		}

		// Flown by the return mode: after the climb it heads for the
		// landing start with that item's loiter radius.
		v.nav_state = vs::NAVIGATION_STATE_AUTO_RTL;
		position_setpoint_triplet_s t = step(v);
		EXPECT_EQ(_navigator->get_navigation_mode(), &_navigator->rtl());
		bool returned = false;

		for (int i = 0; i < 10 && !returned; i++) {
			where(t.current, north, east);
			returned = fabsf(north - 300.f) < 0.1f;

			if (!returned) {
				t = reach_current(v, 2);
			}
		}

		ASSERT_TRUE(returned);
		EXPECT_FLOAT_EQ(t.current.loiter_radius, 75.f);
	}
}

} // namespace

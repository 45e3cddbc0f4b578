// The mission block on a navigator of an in-process board: when an item
// counts as reached (position, altitude and heading acceptance, hold time,
// commands, landing), its position setpoint, and the vehicle commands of
// items without a position.
#include "navigator_fixture.h"

#include <tav_test/topic_bus.h>
#include <uORB/topics/mission_result.h>
#include <uORB/topics/vehicle_command.h>

#include <string>
#include <vector>

namespace
{

using namespace nav_test;
using vs = vehicle_status_s;
using ps = position_setpoint_s;

// A mode of its own, to fly single items.
class ItemBlock : public MissionBlock
{
public:
	explicit ItemBlock(Navigator *navigator) : MissionBlock(navigator) {}
	mission_item_s &item() { return _mission_item; }
};

// An item at a point north of home, `height_m` above it (relative altitude).
mission_item_s make_item(uint16_t cmd, float north_m, float height_m)
{
	mission_item_s item{};
	item.nav_cmd = cmd;
	offset_from_home(north_m, 0.f, item.lat, item.lon);
	item.altitude = height_m;
	item.altitude_is_relative = true;
	item.yaw = NAN;
	item.loiter_radius = 0.f;
	item.acceptance_radius = 0.f;
	item.autocontinue = true;
	return item;
}

class MissionBlockTest : public NavigatorFixture
{
protected:
	void SetUp() override
	{
		NavigatorFixture::SetUp();
		_block.reset(new ItemBlock(_navigator.get()));
		_block->initialize();
	}

	void TearDown() override
	{
		_block.reset();
		NavigatorFixture::TearDown();
	}

	// Flies the item from the given state and asks once whether it is done.
	bool reached(const mission_item_s &item, const VehicleState &v)
	{
		fly(v);
		_block->set_mission_item(item);
		_block->reset_mission_item_reached();
		return _block->is_mission_item_reached_or_completed();
	}

	std::unique_ptr<ItemBlock> _block;
};

// Position, altitude and heading acceptance, by vehicle type. Defaults:
// NAV_ACC_RAD 10 m, NAV_MC_ALT_RAD 0.8 m, NAV_FW_ALT_RAD 10 m, MIS_YAW_ERR 12 deg.
TEST_F(MissionBlockTest, ReachedTestByPositionAltitudeAndHeading)
{
	constexpr uint8_t MC = vs::VEHICLE_TYPE_ROTARY_WING;
	constexpr uint8_t FW = vs::VEHICLE_TYPE_FIXED_WING;
	constexpr uint8_t ROVER = vs::VEHICLE_TYPE_ROVER;

	struct Case {
		const char *name;
		uint8_t vehicle_type;
		uint16_t cmd;
		float item_height;      // above home
		float item_acceptance;  // item's own radius (0: none)
		float item_yaw;         // NaN: none
		float north;            // vehicle north of the item (m)
		float height;           // vehicle above home
		float heading;
		bool heading_good;
		bool landed;
		bool expected;
	};

	const Case cases[] = {
		// position
		{"mc waypoint inside default radius", MC, NAV_CMD_WAYPOINT, 10.f, 0.f, NAN, 9.f, 10.f, 0.f, true, false, true},
		{"mc waypoint outside default radius", MC, NAV_CMD_WAYPOINT, 10.f, 0.f, NAN, 11.f, 10.f, 0.f, true, false, false},
		{"mc waypoint inside its own radius", MC, NAV_CMD_WAYPOINT, 10.f, 20.f, NAN, 15.f, 10.f, 0.f, true, false, true},
		{"mc waypoint outside its own radius", MC, NAV_CMD_WAYPOINT, 10.f, 2.f, NAN, 3.f, 10.f, 0.f, true, false, false},
		{"fw ignores the item's radius", FW, NAV_CMD_WAYPOINT, 10.f, 20.f, NAN, 15.f, 10.f, 0.f, true, false, false},
		{"fw waypoint inside default radius", FW, NAV_CMD_WAYPOINT, 10.f, 0.f, NAN, 9.f, 10.f, 0.f, true, false, true},
		{"fw loiter within radius plus loiter radius", FW, NAV_CMD_LOITER_TIME_LIMIT, 10.f, 0.f, NAN, 85.f, 10.f, 0.f, true, false, true},
		{"fw loiter beyond radius plus loiter radius", FW, NAV_CMD_LOITER_TIME_LIMIT, 10.f, 0.f, NAN, 95.f, 10.f, 0.f, true, false, false},
		// altitude
		{"mc altitude within 0.8 m", MC, NAV_CMD_WAYPOINT, 10.f, 0.f, NAN, 0.f, 10.7f, 0.f, true, false, true},
		{"mc altitude beyond 0.8 m", MC, NAV_CMD_WAYPOINT, 10.f, 0.f, NAN, 0.f, 10.9f, 0.f, true, false, false},
		{"mc below the item beyond 0.8 m", MC, NAV_CMD_WAYPOINT, 10.f, 0.f, NAN, 0.f, 9.1f, 0.f, true, false, false},
		{"fw altitude within 10 m", FW, NAV_CMD_WAYPOINT, 10.f, 0.f, NAN, 0.f, 19.f, 0.f, true, false, true},
		{"fw altitude beyond 10 m", FW, NAV_CMD_WAYPOINT, 10.f, 0.f, NAN, 0.f, 21.f, 0.f, true, false, false},
		{"rover ignores altitude", ROVER, NAV_CMD_WAYPOINT, 10.f, 0.f, NAN, 0.f, 500.f, 0.f, true, false, true},
		{"mc takeoff to 0.6 m: acceptance 0.3 m, above", MC, NAV_CMD_TAKEOFF, 0.6f, 0.f, NAN, 0.f, 0.35f, 0.f, true, false, true},
		{"mc takeoff to 0.6 m: acceptance 0.3 m, below", MC, NAV_CMD_TAKEOFF, 0.6f, 0.f, NAN, 0.f, 0.25f, 0.f, true, false, false},
		{"mc takeoff to 1 m keeps 0.8 m", MC, NAV_CMD_TAKEOFF, 1.f, 0.f, NAN, 0.f, 0.25f, 0.f, true, false, true},
		{"mc takeoff ignores position", MC, NAV_CMD_TAKEOFF, 10.f, 0.f, NAN, 500.f, 9.5f, 0.f, true, false, true},
		{"fw takeoff needs the full altitude", FW, NAV_CMD_TAKEOFF, 10.f, 0.f, NAN, 0.f, 9.9f, 0.f, true, false, false},
		// heading
		{"mc heading within 12 deg", MC, NAV_CMD_WAYPOINT, 10.f, 0.f, 0.5f, 0.f, 10.f, 0.5f + 0.2f, true, false, true},
		{"mc heading beyond 12 deg", MC, NAV_CMD_WAYPOINT, 10.f, 0.f, 0.5f, 0.f, 10.f, 0.5f + 0.22f, true, false, false},
		{"mc heading wraps around pi", MC, NAV_CMD_WAYPOINT, 10.f, 0.f, 3.1f, 0.f, 10.f, -3.1f, true, false, true},
		{"mc heading not good for control", MC, NAV_CMD_WAYPOINT, 10.f, 0.f, 0.5f, 0.f, 10.f, 2.f, false, false, true},
		{"mc takeoff ignores heading", MC, NAV_CMD_TAKEOFF, 10.f, 0.f, 0.5f, 0.f, 10.f, 2.f, true, false, true},
		{"fw never checks heading", FW, NAV_CMD_WAYPOINT, 10.f, 0.f, 0.5f, 0.f, 10.f, 2.f, true, false, true},
		// landed and commands
		{"landed at the waypoint", MC, NAV_CMD_WAYPOINT, 0.f, 0.f, NAN, 0.f, 0.f, 0.f, true, true, false},
		{"land item while flying", MC, NAV_CMD_LAND, 0.f, 0.f, NAN, 0.f, 0.f, 0.f, true, false, false},
		{"land item once landed", MC, NAV_CMD_LAND, 0.f, 0.f, NAN, 500.f, 0.f, 0.f, true, true, true},
		{"loiter without end", MC, NAV_CMD_LOITER_UNLIMITED, 10.f, 0.f, NAN, 0.f, 10.f, 0.f, true, false, false},
		{"change speed at once, even landed", MC, NAV_CMD_DO_CHANGE_SPEED, 10.f, 0.f, NAN, 500.f, 0.f, 0.f, true, true, true},
		{"idle never", MC, NAV_CMD_IDLE, 10.f, 0.f, NAN, 0.f, 10.f, 0.f, true, false, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		mission_item_s item = make_item(c.cmd, 0.f, c.item_height);
		item.acceptance_radius = c.item_acceptance;
		item.yaw = c.item_yaw;
		VehicleState v;
		v.vehicle_type = c.vehicle_type;
		v.north_m = c.north;
		v.height_m = c.height;
		v.heading = c.heading;
		v.heading_good = c.heading_good;
		v.landed = c.landed;
		EXPECT_EQ(reached(item, v), c.expected);
	}
}

// The transition item completes only in the vehicle type it asks for.
TEST_F(MissionBlockTest, TransitionCompletesInTheTargetVehicleType)
{
	struct Case {
		float mode;
		uint8_t vehicle_type;
		bool expected;
	};

	const Case cases[] = {
		{3.f, vs::VEHICLE_TYPE_ROTARY_WING, true},
		{3.f, vs::VEHICLE_TYPE_FIXED_WING, false},
		{4.f, vs::VEHICLE_TYPE_FIXED_WING, true},
		{4.f, vs::VEHICLE_TYPE_ROTARY_WING, false},
		{5.f, vs::VEHICLE_TYPE_ROTARY_WING, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.vehicle_type));
		mission_item_s item = make_item(NAV_CMD_DO_VTOL_TRANSITION, 0.f, 10.f);
		item.params[0] = c.mode;
		VehicleState v;
		v.vehicle_type = c.vehicle_type;
		EXPECT_EQ(reached(item, v), c.expected);
	}
}

// A fixed-wing vehicle past the waypoint along its track has passed it,
// even outside the acceptance radius; before it, it has not.
TEST_F(MissionBlockTest, FixedWingPassesAWaypointBehindIt)
{
	VehicleState v;
	v.vehicle_type = vs::VEHICLE_TYPE_FIXED_WING;
	const mission_item_s item = make_item(NAV_CMD_WAYPOINT, 0.f, 10.f);

	for (float north : {30.f, -30.f}) {
		SCOPED_TRACE(north);
		v.north_m = north;
		fly(v);
		position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
		ASSERT_TRUE(_block->mission_item_to_position_setpoint(item, &triplet->current));
		triplet->previous = triplet->current;
		offset_from_home(-200.f, 0.f, triplet->previous.lat, triplet->previous.lon);
		_block->set_mission_item(item);
		_block->reset_mission_item_reached();
		EXPECT_EQ(_block->is_mission_item_reached_or_completed(), north > 0.f);
	}
}

// A fixed-wing vehicle leaves a loiter toward a far next setpoint only when
// its course points at it (within about 5 degrees); with the tangent exit
// the current setpoint moves to where the tangent toward it leaves the circle.
TEST_F(MissionBlockTest, FixedWingLeavesTheLoiterOnCourseAlongTheTangent)
{
	mission_item_s item = make_item(NAV_CMD_LOITER_TIME_LIMIT, 0.f, 10.f);
	item.loiter_radius = 80.f;
	item.force_heading = true;
	item.loiter_exit_xtrack = true;

	struct Case {
		float vx, vy;   // north, east (m/s)
		bool expected;
	};

	const Case cases[] = {
		{20.f, 0.f, true},     // toward the next setpoint
		{20.f, 1.f, true},     // 2.9 degrees off
		{20.f, 2.f, false},    // 5.7 degrees off
		{0.f, 20.f, false},    // across
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.vx) + " " + std::to_string(c.vy));
		VehicleState v;
		v.vehicle_type = vs::VEHICLE_TYPE_FIXED_WING;
		v.north_m = 80.f;   // on the circle
		v.vx = c.vx;
		v.vy = c.vy;
		fly(v);
		position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
		ASSERT_TRUE(_block->mission_item_to_position_setpoint(item, &triplet->current));
		ASSERT_TRUE(_block->mission_item_to_position_setpoint(make_item(NAV_CMD_WAYPOINT, 1000.f, 10.f), &triplet->next));
		triplet->previous.valid = false;
		_block->set_mission_item(item);
		_block->reset_mission_item_reached();
		EXPECT_EQ(_block->is_mission_item_reached_or_completed(), c.expected);

		if (!c.expected) {
			EXPECT_EQ(triplet->current.type, ps::SETPOINT_TYPE_LOITER);
			continue;
		}

		// Clockwise: at bearing -acos(80 / 1000) from the centre, 80 m out.
		EXPECT_EQ(triplet->current.type, ps::SETPOINT_TYPE_POSITION);
		float north = 0.f;
		float east = 0.f;
		from_home(triplet->current.lat, triplet->current.lon, north, east);
		const float angle = -acosf(80.f / 1000.f);
		EXPECT_NEAR(north, 80.f * cosf(angle), 0.1f);
		EXPECT_NEAR(east, 80.f * sinf(angle), 0.1f);
	}
}

// A gate is passed once the vehicle is beyond the gate's line, seen from the
// setpoint it flies toward; where it crosses does not matter.
TEST_F(MissionBlockTest, GateIsPassedBeyondItsLine)
{
	const mission_item_s gate = make_item(NAV_CMD_CONDITION_GATE, 0.f, 10.f);

	for (float north : {-10.f, -0.5f, 0.5f, 30.f}) {
		SCOPED_TRACE(north);
		VehicleState v;
		v.north_m = north;
		v.east_m = 200.f;
		fly(v);
		position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
		ASSERT_TRUE(_block->mission_item_to_position_setpoint(make_item(NAV_CMD_WAYPOINT, 100.f, 10.f), &triplet->current));
		_block->set_mission_item(gate);
		_block->reset_mission_item_reached();
		EXPECT_EQ(_block->is_mission_item_reached_or_completed(), north > 0.f);
	}
}

// The hold time runs from the moment the position was reached; a delay item
// holds from the moment it is asked first.
TEST_F(MissionBlockTest, HoldTimeRunsFromReachingThePosition)
{
	for (uint16_t cmd : {uint16_t(NAV_CMD_WAYPOINT), uint16_t(NAV_CMD_DELAY), uint16_t(NAV_CMD_LOITER_TIME_LIMIT)}) {
		SCOPED_TRACE(cmd);
		mission_item_s item = make_item(cmd, 0.f, 10.f);
		item.time_inside = 5.f;
		VehicleState v;
		EXPECT_FALSE(reached(item, v));
		emu::clock_advance(5 * second - 1);
		EXPECT_FALSE(_block->is_mission_item_reached_or_completed());
		emu::clock_advance(1);
		EXPECT_TRUE(_block->is_mission_item_reached_or_completed());
	}

	// A fixed-wing vehicle never holds at a plain waypoint.
	mission_item_s item = make_item(NAV_CMD_WAYPOINT, 0.f, 10.f);
	item.time_inside = 5.f;
	VehicleState v;
	v.vehicle_type = vs::VEHICLE_TYPE_FIXED_WING;
	EXPECT_TRUE(reached(item, v));
}

// A gripper item whose acknowledgement never comes completes after
// MIS_PD_TO seconds; issuing it sends the gripper command.
TEST_F(MissionBlockTest, PayloadItemCompletesByItsTimeout)
{
	set_param("MIS_PD_TO", 3.f);
	_navigator->params_update();
	_block->set_payload_deployment_timeout(3.f);
	tav_test::TopicReader<vehicle_command_s> commands{ORB_ID(vehicle_command)};

	mission_item_s item = make_item(NAV_CMD_DO_GRIPPER, 0.f, 10.f);
	item.params[0] = 1.f;
	item.params[1] = 2.f;
	fly(VehicleState{});
	_block->set_mission_item(item);
	_block->issue_command(item);

	const std::vector<vehicle_command_s> sent = commands.records();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].command, uint32_t(NAV_CMD_DO_GRIPPER));
	EXPECT_EQ(sent[0].param1, 1.f);
	EXPECT_EQ(sent[0].param2, 2.f);
	EXPECT_EQ(sent[0].param7, 0.f);

	EXPECT_FALSE(_block->is_mission_item_reached_or_completed());
	emu::clock_advance(3 * second);
	EXPECT_FALSE(_block->is_mission_item_reached_or_completed());
	emu::clock_advance(1);
	EXPECT_TRUE(_block->is_mission_item_reached_or_completed());
}

// With MIS_YAW_TMT 10.5 s a forced heading that is never reached fails the
// mission after 10 s, once.
TEST_F(MissionBlockTest, ForcedHeadingFailsTheMissionAfterTheWholeSecondsOfTheTimeout)
{
	set_param("MIS_YAW_TMT", 10.5f);
	_navigator->params_update();
	tav_test::TopicReader<mission_result_s> results{ORB_ID(mission_result)};

	mission_item_s item = make_item(NAV_CMD_WAYPOINT, 0.f, 10.f);
	item.yaw = 0.f;
	item.force_heading = true;
	VehicleState v;
	v.heading = 1.f;
	EXPECT_FALSE(reached(item, v));
	emu::clock_advance(10 * second - 1);
	EXPECT_FALSE(_block->is_mission_item_reached_or_completed());
	EXPECT_FALSE(_navigator->get_mission_result()->failure);
	emu::clock_advance(1);
	EXPECT_FALSE(_block->is_mission_item_reached_or_completed());
	EXPECT_TRUE(_navigator->get_mission_result()->failure);

	_navigator->cycle();
	std::vector<mission_result_s> published = results.records();
	ASSERT_EQ(published.size(), 1u);
	EXPECT_TRUE(published[0].failure);

	// Not raised again.
	EXPECT_FALSE(_block->is_mission_item_reached_or_completed());
	_navigator->cycle();
	EXPECT_TRUE(results.records().empty());

	// Without a forced heading the timeout lets the heading pass.
	item.force_heading = false;
	EXPECT_TRUE(reached(item, v));
}

// The position setpoint of an item: type by command, absolute altitude,
// loiter direction and the radii's defaults.
TEST_F(MissionBlockTest, ItemBecomesItsPositionSetpoint)
{
	struct Case {
		uint16_t cmd;
		bool landed;
		uint8_t type;
	};

	const Case cases[] = {
		{NAV_CMD_WAYPOINT, false, ps::SETPOINT_TYPE_POSITION},
		{NAV_CMD_LOITER_UNLIMITED, false, ps::SETPOINT_TYPE_LOITER},
		{NAV_CMD_LOITER_TIME_LIMIT, false, ps::SETPOINT_TYPE_LOITER},
		{NAV_CMD_LOITER_TO_ALT, false, ps::SETPOINT_TYPE_LOITER},
		{NAV_CMD_LAND, false, ps::SETPOINT_TYPE_LAND},
		{NAV_CMD_VTOL_LAND, false, ps::SETPOINT_TYPE_LAND},
		{NAV_CMD_TAKEOFF, true, ps::SETPOINT_TYPE_TAKEOFF},
		{NAV_CMD_TAKEOFF, false, ps::SETPOINT_TYPE_POSITION},   // flown as a waypoint in the air
		{NAV_CMD_VTOL_TAKEOFF, false, ps::SETPOINT_TYPE_TAKEOFF},
		{NAV_CMD_IDLE, true, ps::SETPOINT_TYPE_IDLE},   // the idle item idles where it is
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.cmd) + (c.landed ? " landed" : " flying"));
		VehicleState v;
		v.landed = c.landed;
		v.height_m = 3.f;
		fly(v);
		mission_item_s item = make_item(c.cmd, 40.f, 25.f);
		item.loiter_radius = -30.f;
		item.yaw = 1.f;
		position_setpoint_s sp{};
		ASSERT_TRUE(_block->mission_item_to_position_setpoint(item, &sp));
		EXPECT_TRUE(sp.valid);
		EXPECT_EQ(sp.type, c.type);
		EXPECT_DOUBLE_EQ(sp.lat, item.lat);
		EXPECT_DOUBLE_EQ(sp.lon, item.lon);
		// A loiter to an altitude starts at the current one.
		EXPECT_FLOAT_EQ(sp.alt, c.cmd == NAV_CMD_LOITER_TO_ALT ? kHomeAlt + 3.f : kHomeAlt + 25.f);
		EXPECT_FLOAT_EQ(sp.yaw, 1.f);
		EXPECT_TRUE(sp.yaw_valid);
		EXPECT_FLOAT_EQ(sp.loiter_radius, 30.f);
		EXPECT_TRUE(sp.loiter_direction_counter_clockwise);
		EXPECT_FLOAT_EQ(sp.acceptance_radius, 10.f);   // NAV_ACC_RAD
		EXPECT_FLOAT_EQ(sp.cruising_speed, -1.f);
		EXPECT_TRUE(isnan(sp.cruising_throttle));
	}

	// Defaults of an item without radii; an item without a position leaves
	// the setpoint untouched.
	mission_item_s item = make_item(NAV_CMD_WAYPOINT, 0.f, 25.f);
	item.altitude_is_relative = false;
	item.altitude = 600.f;
	item.acceptance_radius = 3.f;
	position_setpoint_s sp{};
	ASSERT_TRUE(_block->mission_item_to_position_setpoint(item, &sp));
	EXPECT_FLOAT_EQ(sp.alt, 600.f);
	EXPECT_FLOAT_EQ(sp.loiter_radius, 80.f);   // NAV_LOITER_RAD
	EXPECT_FALSE(sp.loiter_direction_counter_clockwise);
	EXPECT_FLOAT_EQ(sp.acceptance_radius, 3.f);
	EXPECT_FALSE(sp.yaw_valid);

	position_setpoint_s untouched{};
	untouched.alt = 123.f;
	EXPECT_FALSE(_block->mission_item_to_position_setpoint(make_item(NAV_CMD_DO_CHANGE_SPEED, 0.f, 1.f), &untouched));
	EXPECT_FLOAT_EQ(untouched.alt, 123.f);
	EXPECT_FALSE(untouched.valid);
}

// The land detector's maximum altitude caps items, kept relative or absolute.
TEST_F(MissionBlockTest, LimitationLowersItemsToTheLandDetectorCeiling)
{
	set_param("LNDMC_ALT_MAX", 50.f);
	_navigator->params_update();
	fly(VehicleState{});

	mission_item_s relative = make_item(NAV_CMD_WAYPOINT, 0.f, 80.f);
	_block->mission_apply_limitation(relative);
	EXPECT_FLOAT_EQ(relative.altitude, 50.f);

	mission_item_s absolute = make_item(NAV_CMD_WAYPOINT, 0.f, 0.f);
	absolute.altitude_is_relative = false;
	absolute.altitude = kHomeAlt + 70.f;
	_block->mission_apply_limitation(absolute);
	EXPECT_FLOAT_EQ(absolute.altitude, kHomeAlt + 50.f);

	mission_item_s low = make_item(NAV_CMD_WAYPOINT, 0.f, 20.f);
	_block->mission_apply_limitation(low);
	EXPECT_FLOAT_EQ(low.altitude, 20.f);
}

// Items without a position become vehicle commands: parameters 1..7, the
// region of interest at the item's position and absolute altitude, and the
// gimbal taken before a mount command. Items with a position send nothing.
TEST_F(MissionBlockTest, ItemsWithoutPositionBecomeVehicleCommands)
{
	fly(VehicleState{});
	tav_test::TopicReader<vehicle_command_s> commands{ORB_ID(vehicle_command)};

	mission_item_s roi = make_item(NAV_CMD_DO_SET_ROI_LOCATION, 100.f, 30.f);
	_block->issue_command(roi);
	mission_item_s mount = make_item(NAV_CMD_DO_MOUNT_CONTROL, 0.f, 7.f);
	mount.params[0] = 11.f;
	_block->issue_command(mount);
	_block->issue_command(make_item(NAV_CMD_WAYPOINT, 0.f, 5.f));
	_block->issue_command(make_item(NAV_CMD_DO_LAND_START, 0.f, 5.f));
	_block->issue_command(make_item(NAV_CMD_IDLE, 0.f, 5.f));

	const std::vector<vehicle_command_s> sent = commands.records();
	ASSERT_EQ(sent.size(), 3u);
	EXPECT_EQ(sent[0].command, uint32_t(NAV_CMD_DO_SET_ROI_LOCATION));
	EXPECT_DOUBLE_EQ(sent[0].param5, roi.lat);
	EXPECT_DOUBLE_EQ(sent[0].param6, roi.lon);
	EXPECT_FLOAT_EQ(sent[0].param7, kHomeAlt + 30.f);
	EXPECT_EQ(sent[1].command, vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_CONFIGURE);
	EXPECT_EQ(sent[1].param1, 1.f);   // own system
	EXPECT_EQ(sent[2].command, uint32_t(NAV_CMD_DO_MOUNT_CONTROL));
	EXPECT_EQ(sent[2].param1, 11.f);
	EXPECT_FLOAT_EQ(sent[2].param7, 7.f);
	EXPECT_EQ(sent[2].source_system, 1);
	EXPECT_FALSE(sent[2].from_external);
}

// The loiter to an altitude releases the item's altitude once the vehicle is
// on the circle at the setpoint's altitude, and is reached only there.
TEST_F(MissionBlockTest, LoiterToAltitudeReleasesTheAltitudeOnTheCircle)
{
	VehicleState v;
	v.height_m = 10.f;
	fly(v);
	const mission_item_s item = make_item(NAV_CMD_LOITER_TO_ALT, 0.f, 40.f);
	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	ASSERT_TRUE(_block->mission_item_to_position_setpoint(item, &triplet->current));
	EXPECT_FLOAT_EQ(triplet->current.alt, kHomeAlt + 10.f);
	_block->set_mission_item(item);
	_block->reset_mission_item_reached();

	EXPECT_FALSE(_block->is_mission_item_reached_or_completed());
	EXPECT_FLOAT_EQ(triplet->current.alt, kHomeAlt + 40.f);

	EXPECT_FALSE(_block->is_mission_item_reached_or_completed());   // still at 10 m
	v.height_m = 39.5f;
	fly(v);
	EXPECT_TRUE(_block->is_mission_item_reached_or_completed());
}

} // namespace

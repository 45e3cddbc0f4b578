// The navigator's main loop on an in-process board: the mode each navigation
// state activates, the triplet it publishes (also for an item loaded from
// the mission store), the return selection, the commands per cycle, the
// geofence result, and the module on its own task with its verbs.
#include "navigator_fixture.h"

#include <dataman/dataman.h>
#include <tav_test/topic_bus.h>
#include <uORB/topics/geofence_result.h>
#include <uORB/topics/mission_result.h>
#include <uORB/topics/position_setpoint_triplet.h>
#include <uORB/topics/rtl_time_estimate.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_command_ack.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using namespace nav_test;
using vs = vehicle_status_s;
using ps = position_setpoint_s;
using tav_test::TopicReader;

class NavigatorTest : public NavigatorFixture
{
protected:
	TopicReader<position_setpoint_triplet_s> _triplets{ORB_ID(position_setpoint_triplet)};
};

// Each automatic navigation state activates its mode; the modes not built
// yet say so and hold, as the hold mode does: a loiter at the stop point in
// the air, idle on the ground. The manual states activate none.
TEST_F(NavigatorTest, EachNavigationStateActivatesItsMode)
{
	struct Case {
		uint8_t nav_state;
		NavigatorMode *(*mode)(Navigator &);
		bool holds;
		const char *message;
	};

	const Case cases[] = {
		{vs::NAVIGATION_STATE_AUTO_MISSION, [](Navigator & n) -> NavigatorMode * { return &n.mission(); }, false, nullptr},
		{vs::NAVIGATION_STATE_AUTO_LOITER, [](Navigator & n) -> NavigatorMode * { return &n.loiter(); }, true, nullptr},
		{vs::NAVIGATION_STATE_AUTO_RTL, [](Navigator & n) -> NavigatorMode * { return &n.rtl(); }, false, nullptr},
		{vs::NAVIGATION_STATE_AUTO_TAKEOFF, [](Navigator & n) -> NavigatorMode * { return &n.takeoff(); }, false, nullptr},
		{vs::NAVIGATION_STATE_AUTO_LAND, [](Navigator & n) -> NavigatorMode * { return &n.land(); }, false, nullptr},
		{vs::NAVIGATION_STATE_AUTO_PRECLAND, [](Navigator & n) -> NavigatorMode * { return &n.precland(); }, true, "Precision land mode not available yet, holding position"},
		{vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF, [](Navigator & n) -> NavigatorMode * { return &n.vtol_takeoff(); }, true, "VTOL takeoff mode not available yet, holding position"},
		{vs::NAVIGATION_STATE_MANUAL, [](Navigator &) -> NavigatorMode * { return nullptr; }, false, nullptr},
		{vs::NAVIGATION_STATE_POSCTL, [](Navigator &) -> NavigatorMode * { return nullptr; }, false, nullptr},
		{vs::NAVIGATION_STATE_OFFBOARD, [](Navigator &) -> NavigatorMode * { return nullptr; }, false, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.nav_state);
		VehicleState v;
		v.nav_state = vs::NAVIGATION_STATE_POSCTL;
		fly(v);
		tav_test::ModuleBoard::take_log();
		_triplets.records();

		// Flying north at 4 m/s: the hold is at the stop point ahead.
		v.nav_state = c.nav_state;
		v.vx = 4.f;
		fly(v);
		NavigatorMode *expected = c.mode(*_navigator);
		EXPECT_EQ(_navigator->get_navigation_mode(), expected);

		for (NavigatorMode *mode : {static_cast<NavigatorMode *>(&_navigator->mission()),
					    static_cast<NavigatorMode *>(&_navigator->loiter()),
					    static_cast<NavigatorMode *>(&_navigator->rtl()),
					    static_cast<NavigatorMode *>(&_navigator->takeoff()),
					    static_cast<NavigatorMode *>(&_navigator->land()),
					    static_cast<NavigatorMode *>(&_navigator->precland()),
					    static_cast<NavigatorMode *>(&_navigator->vtol_takeoff())}) {
			EXPECT_EQ(mode->isActive(), mode == expected);
		}

		const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
		const std::vector<position_setpoint_triplet_s> triplets = _triplets.records();

		if (expected == nullptr) {
			EXPECT_TRUE(triplets.empty());
			continue;
		}

		if (!c.holds) {
			continue;
		}

		if (c.message != nullptr) {
			EXPECT_TRUE(logged(log, c.message)) << joined(log);
		}

		ASSERT_EQ(triplets.size(), 1u);
		const position_setpoint_s &current = triplets[0].current;
		EXPECT_TRUE(current.valid);
		EXPECT_EQ(current.type, ps::SETPOINT_TYPE_LOITER);
		EXPECT_FALSE(triplets[0].previous.valid);
		EXPECT_FALSE(triplets[0].next.valid);
		// 4 m/s with MPC_ACC_HOR 3: 4 x (4 x 0.5 / 3 + 0.6) = 5.07 m ahead.
		float north = 0.f;
		float east = 0.f;
		from_home(current.lat, current.lon, north, east);
		EXPECT_NEAR(north, 4.f * (4.f * 0.5f / 3.f + 0.6f), 0.05f);
		EXPECT_NEAR(east, 0.f, 0.05f);
		EXPECT_FLOAT_EQ(current.alt, kHomeAlt + 10.f);

		// On the ground the hold is idle.
		v.nav_state = vs::NAVIGATION_STATE_POSCTL;
		fly(v);
		v.nav_state = c.nav_state;
		v.landed = true;
		_triplets.records();
		fly(v);
		const std::vector<position_setpoint_triplet_s> on_ground = _triplets.records();
		ASSERT_EQ(on_ground.size(), 1u);
		EXPECT_EQ(on_ground[0].current.type, ps::SETPOINT_TYPE_IDLE);
		EXPECT_TRUE(on_ground[0].current.valid);
	}
}

// Disarmed in the mission state no mode runs: an invalid idle triplet is
// published once, and not again while nothing changes.
TEST_F(NavigatorTest, DisarmedPublishesAnInvalidTripletOnce)
{
	VehicleState v;
	v.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	v.armed = false;
	v.landed = true;

	std::vector<position_setpoint_triplet_s> triplets;

	for (int i = 0; i < 5; i++) {
		fly(v);
		const std::vector<position_setpoint_triplet_s> cycle = _triplets.records();
		triplets.insert(triplets.end(), cycle.begin(), cycle.end());
		emu::clock_advance(50 * ms);
	}

	EXPECT_EQ(_navigator->get_navigation_mode(), nullptr);
	ASSERT_EQ(triplets.size(), 1u);
	EXPECT_FALSE(triplets[0].current.valid);
	EXPECT_EQ(triplets[0].current.type, ps::SETPOINT_TYPE_IDLE);
	EXPECT_TRUE(isnan(triplets[0].current.lat));
	EXPECT_FLOAT_EQ(triplets[0].current.loiter_radius, 80.f);
	EXPECT_FLOAT_EQ(triplets[0].current.acceptance_radius, 10.f);

	// Armed and disarmed again: one more.
	v.armed = true;
	v.landed = false;
	fly(v);
	v.armed = false;
	_triplets.records();
	fly(v);
	EXPECT_EQ(_triplets.records().size(), 1u);
	fly(v);
	EXPECT_TRUE(_triplets.records().empty());
}

// Switching to hold keeps the triplet after a takeoff, or when the current
// setpoint is a valid loiter; otherwise the triplets are reset first (seen
// on the previous setpoint, which the hold does not fill).
TEST_F(NavigatorTest, SwitchToHoldKeepsALoiterSetpoint)
{
	struct Case {
		uint8_t from;
		bool valid;
		uint8_t type;
		bool kept;
	};

	const Case cases[] = {
		{vs::NAVIGATION_STATE_AUTO_TAKEOFF, true, ps::SETPOINT_TYPE_TAKEOFF, true},
		{vs::NAVIGATION_STATE_AUTO_TAKEOFF, false, ps::SETPOINT_TYPE_IDLE, true},
		{vs::NAVIGATION_STATE_AUTO_MISSION, true, ps::SETPOINT_TYPE_LOITER, true},
		{vs::NAVIGATION_STATE_AUTO_MISSION, true, ps::SETPOINT_TYPE_POSITION, false},
		{vs::NAVIGATION_STATE_AUTO_MISSION, false, ps::SETPOINT_TYPE_LOITER, false},
		{vs::NAVIGATION_STATE_AUTO_LAND, true, ps::SETPOINT_TYPE_LAND, false},
	};

	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();

	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.valid) + " " + std::to_string(c.type));
		VehicleState v;
		v.nav_state = c.from;
		fly(v);
		triplet->current.valid = c.valid;
		triplet->current.type = c.type;
		triplet->previous.alt = 777.f;
		v.nav_state = vs::NAVIGATION_STATE_AUTO_LOITER;
		fly(v);
		EXPECT_EQ(_navigator->get_navigation_mode(), &_navigator->loiter());
		EXPECT_EQ(triplet->previous.alt == 777.f, c.kept);
		v.nav_state = vs::NAVIGATION_STATE_POSCTL;
		fly(v);
	}
}

// An item stored in the mission store, read back and turned into the
// current setpoint, with the following item as the next one, is published
// as the navigator's triplet.
TEST_F(NavigatorTest, TripletOfAnItemLoadedFromTheStore)
{
	ASSERT_EQ(tav_test::module_command(dataman_main, "dataman", {"start", "-r"}), 0);

	mission_item_s first{};
	first.nav_cmd = NAV_CMD_WAYPOINT;
	offset_from_home(100.f, 50.f, first.lat, first.lon);
	first.altitude = 30.f;
	first.altitude_is_relative = true;
	first.frame = NAV_FRAME_GLOBAL_RELATIVE_ALT;
	first.acceptance_radius = 2.f;
	first.yaw = 0.5f;
	first.autocontinue = true;
	mission_item_s second = first;
	second.nav_cmd = NAV_CMD_LAND;
	offset_from_home(200.f, 0.f, second.lat, second.lon);
	second.altitude = 0.f;
	second.yaw = NAN;
	ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 0, &first, sizeof(first)), (ssize_t)sizeof(first));
	ASSERT_EQ(dm_write(DM_KEY_WAYPOINTS_OFFBOARD_0, 1, &second, sizeof(second)), (ssize_t)sizeof(second));

	fly(VehicleState{});
	_triplets.records();

	class StoreReader : public MissionBlock
	{
	public:
		using MissionBlock::MissionBlock;
		bool load(unsigned index)
		{
			return dm_read(DM_KEY_WAYPOINTS_OFFBOARD_0, index, &_mission_item, sizeof(_mission_item))
			       == (ssize_t)sizeof(_mission_item);
		}
	} block(_navigator.get());

	block.initialize();
	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	ASSERT_TRUE(block.load(1));
	ASSERT_TRUE(block.mission_item_to_position_setpoint(block.mission_item(), &triplet->next));
	ASSERT_TRUE(block.load(0));
	ASSERT_TRUE(block.mission_item_to_position_setpoint(block.mission_item(), &triplet->current));
	triplet->previous.valid = false;
	_navigator->publish_position_setpoint_triplet();
	EXPECT_EQ(tav_test::module_command(dataman_main, "dataman", {"stop"}), 0);

	const std::vector<position_setpoint_triplet_s> published = _triplets.records();
	ASSERT_EQ(published.size(), 1u);
	const position_setpoint_s &current = published[0].current;
	EXPECT_TRUE(current.valid);
	EXPECT_EQ(current.type, ps::SETPOINT_TYPE_POSITION);
	EXPECT_DOUBLE_EQ(current.lat, first.lat);
	EXPECT_DOUBLE_EQ(current.lon, first.lon);
	EXPECT_FLOAT_EQ(current.alt, kHomeAlt + 30.f);
	EXPECT_FLOAT_EQ(current.yaw, 0.5f);
	EXPECT_TRUE(current.yaw_valid);
	EXPECT_FLOAT_EQ(current.acceptance_radius, 2.f);
	EXPECT_FLOAT_EQ(current.loiter_radius, 80.f);
	const position_setpoint_s &next = published[0].next;
	EXPECT_TRUE(next.valid);
	EXPECT_EQ(next.type, ps::SETPOINT_TYPE_LAND);
	EXPECT_DOUBLE_EQ(next.lat, second.lat);
	EXPECT_FLOAT_EQ(next.alt, kHomeAlt);
	EXPECT_FALSE(next.yaw_valid);
	EXPECT_FALSE(published[0].previous.valid);
	EXPECT_EQ(published[0].timestamp, hrt_absolute_time());
	emu::clock_advance(10 * ms);
}

// The return state with the home return type flies the return mode and
// says so once; the return state resets when the state is left.
TEST_F(NavigatorTest, ReturnHomeIsAnnouncedOnce)
{
	VehicleState v;
	v.nav_state = vs::NAVIGATION_STATE_AUTO_RTL;
	fly(v);
	fly(v);
	std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string & l) { return l.find("RTL HOME activated") != std::string::npos; }), 1)
			<< joined(log);
	EXPECT_EQ(_navigator->get_navigation_mode(), &_navigator->rtl());

	// A reversed mission return without a mission goes home as well.
	v.nav_state = vs::NAVIGATION_STATE_POSCTL;
	fly(v);
	set_param("RTL_TYPE", int32_t(2));
	_navigator->params_update();
	v.nav_state = vs::NAVIGATION_STATE_AUTO_RTL;
	fly(v);
	fly(v);
	log = tav_test::ModuleBoard::take_log();
	EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string & l) { return l.find("RTL Mission activated, fly to home") != std::string::npos; }), 1)
			<< joined(log);
	EXPECT_EQ(_navigator->get_navigation_mode(), &_navigator->rtl());
	EXPECT_EQ(_navigator->get_mission_result()->execution_mode, mission_result_s::MISSION_EXECUTION_MODE_REVERSE);

	// The mission state sets the normal order again.
	v.nav_state = vs::NAVIGATION_STATE_AUTO_MISSION;
	fly(v);
	EXPECT_EQ(_navigator->get_mission_result()->execution_mode, mission_result_s::MISSION_EXECUTION_MODE_NORMAL);
}

// Commands are taken in arrival order, up to eight a cycle (the topic's
// queue holds eight: a ninth published at once overwrites the oldest, which
// is logged as lost). The commands the navigator answers itself are
// answered unsupported, to their sender.
TEST_F(NavigatorTest, CommandsInArrivalOrderAndLossesLogged)
{
	uORB::Publication<vehicle_command_s> commands{ORB_ID(vehicle_command)};
	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_NONE;
	cmd.source_system = 7;
	ASSERT_TRUE(commands.publish(cmd));
	fly(VehicleState{});
	TopicReader<vehicle_command_ack_s> acks{ORB_ID(vehicle_command_ack)};
	tav_test::ModuleBoard::take_log();

	auto handled = [](const std::vector<std::string> &log) {
		return std::count_if(log.begin(), log.end(), [](const std::string & l) { return l.find("command 197 not supported yet") != std::string::npos; });
	};

	for (int i = 0; i < 3; i++) {
		cmd.source_component = static_cast<uint8_t>(i);
		ASSERT_TRUE(commands.publish(cmd));
	}

	_navigator->cycle();
	std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_EQ(handled(log), 3);
	EXPECT_FALSE(logged(log, "lost"));
	std::vector<vehicle_command_ack_s> answered = acks.records();
	ASSERT_EQ(answered.size(), 3u);

	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(answered[i].command, vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_NONE);
		EXPECT_EQ(answered[i].result, vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED);
		EXPECT_EQ(answered[i].target_system, 7);
		EXPECT_EQ(answered[i].target_component, i);
	}

	for (int i = 0; i < 9; i++) {
		ASSERT_TRUE(commands.publish(cmd));
	}

	_navigator->cycle();
	log = tav_test::ModuleBoard::take_log();
	EXPECT_EQ(handled(log), 8);
	EXPECT_TRUE(logged(log, "vehicle_command lost, generation")) << joined(log);

	_navigator->cycle();
	EXPECT_EQ(handled(tav_test::ModuleBoard::take_log()), 0);
}

// The geofence result is published at most every 200 ms, only after a new
// position of the fence's source, and not at all with the action none.
TEST_F(NavigatorTest, GeofenceResultFollowsNewPositionsAtMostFiveTimesASecond)
{
	// A check now, whatever the topics held before.
	VehicleState v;
	fly(v);
	emu::clock_advance(300 * ms);
	fly(v);
	TopicReader<geofence_result_s> results{ORB_ID(geofence_result)};

	// Positions 100 ms apart: a check in every second cycle.
	std::vector<geofence_result_s> published;

	for (int i = 0; i < 6; i++) {
		emu::clock_advance(100 * ms + 1);
		fly(v);
		const std::vector<geofence_result_s> r = results.records();
		EXPECT_EQ(r.size(), i % 2 == 1 ? 1u : 0u) << i;
		published.insert(published.end(), r.begin(), r.end());
	}

	EXPECT_EQ(published.size(), 3u);

	for (const geofence_result_s &r : published) {
		EXPECT_FALSE(r.primary_geofence_breached);
		EXPECT_EQ(r.primary_geofence_action, geofence_result_s::GF_ACTION_LOITER);
		EXPECT_FALSE(r.home_required);
	}

	// Without new positions nothing is checked.
	emu::clock_advance(300 * ms);
	_navigator->cycle();
	EXPECT_TRUE(results.records().empty());

	set_param("GF_ACTION", int32_t(0));
	_navigator->params_update();

	for (int i = 0; i < 3; i++) {
		emu::clock_advance(300 * ms);
		fly(v);
	}

	EXPECT_TRUE(results.records().empty());
}

// The return time estimate is published once a second, whether or not the
// return mode runs.
TEST_F(NavigatorTest, ReturnTimeEstimateIsPublishedOnceASecond)
{
	TopicReader<rtl_time_estimate_s> estimates{ORB_ID(rtl_time_estimate)};
	VehicleState v;

	std::vector<rtl_time_estimate_s> published;

	for (int i = 0; i < 25; i++) {
		v.nav_state = i < 12 ? vs::NAVIGATION_STATE_POSCTL : vs::NAVIGATION_STATE_AUTO_RTL;
		fly(v);
		const std::vector<rtl_time_estimate_s> r = estimates.records();
		published.insert(published.end(), r.begin(), r.end());
		emu::clock_advance(100 * ms);
	}

	// 0 s, then the first cycle more than 1 s later: 1.1 s and 2.2 s.
	ASSERT_EQ(published.size(), 3u);
	EXPECT_EQ(published[1].timestamp - published[0].timestamp, 1100 * ms);
	EXPECT_EQ(published[2].timestamp - published[1].timestamp, 1100 * ms);

	for (const rtl_time_estimate_s &e : published) {
		EXPECT_TRUE(e.valid);
	}
}

// A descend state of a VTOL flying as fixed-wing asks for the transition to
// hover first.
TEST_F(NavigatorTest, DescendAsksAVtolForTheHoverTransition)
{
	TopicReader<vehicle_command_s> commands{ORB_ID(vehicle_command)};
	VehicleState v;
	v.vehicle_type = vs::VEHICLE_TYPE_FIXED_WING;
	fly(v);
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.vehicle_type = vs::VEHICLE_TYPE_FIXED_WING;
	status.is_vtol = true;
	status.nav_state = vs::NAVIGATION_STATE_DESCEND;
	status.arming_state = vs::ARMING_STATE_ARMED;
	tav_test::publish_record(ORB_ID(vehicle_status), status);
	commands.records();
	tav_test::ModuleBoard::take_log();
	_navigator->cycle();

	// Only a change of mode asks: the descend state runs no mode, as before.
	EXPECT_TRUE(commands.records().empty());

	status.nav_state = vs::NAVIGATION_STATE_AUTO_LOITER;
	tav_test::publish_record(ORB_ID(vehicle_status), status);
	_navigator->cycle();
	commands.records();
	status.nav_state = vs::NAVIGATION_STATE_DESCEND;
	tav_test::publish_record(ORB_ID(vehicle_status), status);
	_navigator->cycle();
	const std::vector<vehicle_command_s> sent = commands.records();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].command, vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION);
	EXPECT_EQ(sent[0].param1, 3.f);
	EXPECT_TRUE(logged(tav_test::ModuleBoard::take_log(), "Transition to hover mode and descend."));
}

// The module on its own task: started from the shell, its status, its
// verbs, and the usage when it is not running.
class NavigatorModuleTest : public tav_test::ModuleFixture<Navigator>
{
protected:
	NavigatorModuleTest() : ModuleFixture(navigator_main, "navigator", 10 * ms) {}
};

TEST_F(NavigatorModuleTest, StartsStatusVerbsAndStops)
{
	EXPECT_EQ(command({"status"}), -1);
	EXPECT_EQ(command({"fencefile"}), 1);
	EXPECT_TRUE(logged(tav_test::ModuleBoard::take_log(), "not running"));

	TopicReader<position_setpoint_triplet_s> triplets{ORB_ID(position_setpoint_triplet)};
	TopicReader<rtl_time_estimate_s> estimates{ORB_ID(rtl_time_estimate)};
	ASSERT_EQ(command({"start"}), 0);
	EXPECT_TRUE(Navigator::is_running());
	EXPECT_EQ(command({"start"}), -1);

	// Without inputs the task cycles once a second (each cycle offers the
	// return time estimate, at most one a second); disarmed, it publishes
	// one invalid triplet.
	size_t published = triplets.records().size();
	size_t estimates_seen = estimates.records().size();

	for (int i = 0; i < 35; i++) {
		emu::clock_advance(100 * ms);
		published += triplets.records().size();
		estimates_seen += estimates.records().size();
	}

	EXPECT_EQ(published, 1u);
	EXPECT_GE(estimates_seen, 2u);
	EXPECT_LE(estimates_seen, 4u);

	tav_test::ModuleBoard::take_log();
	EXPECT_EQ(command({"status"}), 0);
	std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(logged(log, "Running")) << joined(log);
	EXPECT_TRUE(logged(log, "Geofence: 0 inclusion, 0 exclusion polygons, 0 inclusion, 0 exclusion circles, 0 total vertices")) << joined(log);

	// No fence file on the card: nothing is imported.
	EXPECT_EQ(command({"fencefile"}), 0);
	log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(logged(log, "Geofence: cannot open /fs/microsd/etc/geofence.txt")) << joined(log);
	EXPECT_TRUE(logged(log, "Geofence: import error")) << joined(log);
	EXPECT_EQ(command({"fake_traffic"}), 0);
	EXPECT_EQ(command({"bogus"}), 1);
	EXPECT_TRUE(logged(tav_test::ModuleBoard::take_log(), "unknown command"));

	EXPECT_EQ(stop_command(), 0);
	EXPECT_FALSE(Navigator::is_running());
}

} // namespace

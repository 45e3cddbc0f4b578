// The return, hold, takeoff and land modes driven through their phases with
// synthetic positions: a vehicle that goes where the published setpoint
// asks, the return's destination and altitude, its time estimate, and the
// takeoff altitude, landing and reposition rules.
#include "navigator_fixture.h"

#include <dataman/dataman.h>
#include <tav_test/topic_bus.h>
#include <uORB/topics/mode_completed.h>
#include <uORB/topics/position_controller_landing_status.h>
#include <uORB/topics/position_setpoint_triplet.h>
#include <uORB/topics/rtl_time_estimate.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/wind.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int dataman_main(int argc, char *argv[]);

namespace
{

using namespace nav_test;
using vs = vehicle_status_s;
using ps = position_setpoint_s;
using tav_test::TopicReader;

class ModesTest : public NavigatorFixture
{
protected:
	// One cycle in which the vehicle has reached the published current
	// setpoint: its position, altitude and heading; landed once a landing
	// setpoint was flown.
	void follow_setpoint(VehicleState &v)
	{
		const position_setpoint_s &sp = _navigator->get_position_setpoint_triplet()->current;

		if (sp.valid && isfinite(sp.lat) && isfinite(sp.lon)) {
			from_home(sp.lat, sp.lon, v.north_m, v.east_m);
		}

		if (sp.valid && sp.type == ps::SETPOINT_TYPE_LAND) {
			v.landed = true;
			v.height_m = 0.f;

		} else if (sp.valid && isfinite(sp.alt)) {
			v.height_m = sp.alt - kHomeAlt;
		}

		if (sp.valid && sp.yaw_valid) {
			v.heading = sp.yaw;
		}

		fly(v);
	}

	TopicReader<position_setpoint_triplet_s> _triplets{ORB_ID(position_setpoint_triplet)};
	TopicReader<mode_completed_s> _completed{ORB_ID(mode_completed)};
	TopicReader<rtl_time_estimate_s> _estimates{ORB_ID(rtl_time_estimate)};
};

// A return from 200 m north, 10 m up: climb to 60 m above home, return at
// it, descend to 30 m, loiter for the land delay and land; the completion
// is reported once, in the return state. With a negative delay the return
// ends loitering; with a delay of at most 0.01 s it goes straight to land.
TEST_F(ModesTest, ReturnFliesItsPhasesToTheLanding)
{
	struct Case {
		float land_delay;
		std::vector<RTL::RTLState> states;
		std::vector<std::string> messages;
	};

	const Case cases[] = {
		{2.f, {RTL::RTL_STATE_CLIMB, RTL::RTL_STATE_RETURN, RTL::RTL_STATE_DESCEND, RTL::RTL_STATE_LOITER, RTL::RTL_STATE_LAND, RTL::RTL_STATE_LANDED},
			{"RTL: landing at home position.", "RTL: climb to 548 m (60 m above destination)", "RTL: return at 548 m (60 m above destination)",
			 "RTL: descend to 518 m (30 m above destination)", "RTL: loiter 2.0s", "RTL: land at destination"}},
		{-1.f, {RTL::RTL_STATE_CLIMB, RTL::RTL_STATE_RETURN, RTL::RTL_STATE_DESCEND, RTL::RTL_STATE_LOITER},
			{"RTL: completed, loitering"}},
		{0.005f, {RTL::RTL_STATE_CLIMB, RTL::RTL_STATE_RETURN, RTL::RTL_STATE_DESCEND, RTL::RTL_STATE_LAND, RTL::RTL_STATE_LANDED},
			{"RTL: land at destination"}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.land_delay);
		set_param("RTL_LAND_DELAY", c.land_delay);
		_navigator->params_update();
		VehicleState v;
		v.north_m = 200.f;
		fly(v);
		tav_test::ModuleBoard::take_log();
		_completed.records();

		v.nav_state = vs::NAVIGATION_STATE_AUTO_RTL;
		std::vector<RTL::RTLState> states;
		std::vector<uint8_t> types;

		for (int i = 0; i < 200 && states.size() < 8; i++) {
			follow_setpoint(v);

			if (states.empty() || states.back() != _navigator->rtl().get_rtl_state()) {
				states.push_back(_navigator->rtl().get_rtl_state());
				types.push_back(_navigator->get_position_setpoint_triplet()->current.type);
			}

			emu::clock_advance(100 * ms);
		}

		EXPECT_EQ(states, c.states);
		const std::vector<std::string> log = tav_test::ModuleBoard::take_log();

		for (const std::string &m : c.messages) {
			EXPECT_TRUE(logged(log, m)) << m << ": " << joined(log);
		}

		const std::vector<mode_completed_s> completed = _completed.records();

		if (c.states.back() == RTL::RTL_STATE_LANDED) {
			ASSERT_EQ(completed.size(), 1u);
			EXPECT_EQ(completed[0].nav_state, vs::NAVIGATION_STATE_AUTO_RTL);
			EXPECT_EQ(completed[0].result, mode_completed_s::RESULT_SUCCESS);
			EXPECT_EQ(types.back(), ps::SETPOINT_TYPE_IDLE);

		} else {
			EXPECT_TRUE(completed.empty());
			EXPECT_EQ(types.back(), ps::SETPOINT_TYPE_LOITER);
			EXPECT_TRUE(_navigator->get_can_loiter_at_sp());
		}

		// Back on station for the next case.
		v.nav_state = vs::NAVIGATION_STATE_POSCTL;
		v.landed = false;
		v.height_m = 10.f;
		fly(v);
	}
}

// The return altitude over a table of distances and heights: inside the
// acceptance radius twice the distance above the destination (but never
// below the vehicle), within RTL_MIN_DIST on the cone, farther out
// RTL_RETURN_ALT; at least twice the acceptance radius on the cone.
TEST_F(ModesTest, ReturnAltitudeFollowsTheCone)
{
	struct Case {
		float north_m, height_m;
		int32_t cone_deg;
		float min_dist;
		uint8_t vehicle_type;
		float expected_above_home;
	};

	const Case cases[] = {
		{5.f, 20.f, 45, 10.f, vs::VEHICLE_TYPE_ROTARY_WING, 20.f},     // max(current, home + 2 d)
		{5.f, 2.f, 45, 10.f, vs::VEHICLE_TYPE_ROTARY_WING, 10.f},      // home + 2 d
		{30.f, 2.f, 45, 50.f, vs::VEHICLE_TYPE_ROTARY_WING, 30.f},     // d / tan(45)
		{30.f, 2.f, 80, 50.f, vs::VEHICLE_TYPE_ROTARY_WING, 20.f},     // raised to 2 x acceptance
		{200.f, 2.f, 45, 10.f, vs::VEHICLE_TYPE_ROTARY_WING, 60.f},    // RTL_RETURN_ALT
		{5.f, 2.f, 0, 10.f, vs::VEHICLE_TYPE_ROTARY_WING, 60.f},       // no cone
		{5.f, 2.f, 45, 10.f, vs::VEHICLE_TYPE_FIXED_WING, 60.f},       // no cone for fixed-wing
		{200.f, 80.f, 45, 10.f, vs::VEHICLE_TYPE_ROTARY_WING, 80.f},   // never below the vehicle
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(&c - cases);
		set_param("RTL_CONE_ANG", c.cone_deg);
		set_param("RTL_MIN_DIST", c.min_dist);
		_navigator->params_update();
		VehicleState v;
		v.vehicle_type = c.vehicle_type;
		v.north_m = c.north_m;
		v.height_m = c.height_m;
		fly(v);
		_navigator->rtl().find_RTL_destination();
		EXPECT_EQ(_navigator->rtl().get_destination_type(), RTL::RTL_DESTINATION_HOME);
		EXPECT_NEAR(_navigator->rtl().get_rtl_alt(), kHomeAlt + c.expected_above_home, 0.05f);
	}
}

// Safe points from the mission store: the nearest one nearer than home
// wins, with its altitude relative to home or above sea level by its frame;
// one in another frame is reported and the destination stays where it was.
TEST_F(ModesTest, ReturnGoesToTheNearestSafePoint)
{
	ASSERT_EQ(tav_test::module_command(dataman_main, "dataman", {"start", "-r"}), 0);

	struct Point {
		float north_m;
		float alt;
		uint8_t frame;
	};

	const struct {
		std::vector<Point> points;
		uint8_t type;
		float expected_north, expected_alt;
		bool unsupported;
	} cases[] = {
		{{{150.f, 15.f, NAV_FRAME_GLOBAL_RELATIVE_ALT}, {60.f, 500.f, NAV_FRAME_GLOBAL}}, RTL::RTL_DESTINATION_SAFE_POINT, 150.f, kHomeAlt + 15.f, false},
		{{{60.f, 500.f, NAV_FRAME_GLOBAL}, {400.f, 15.f, NAV_FRAME_GLOBAL_RELATIVE_ALT}}, RTL::RTL_DESTINATION_SAFE_POINT, 60.f, 500.f, false},
		{{{-250.f, 15.f, NAV_FRAME_GLOBAL}}, RTL::RTL_DESTINATION_HOME, 0.f, kHomeAlt, false},   // farther than home
		{{{150.f, 15.f, 2 /* a local frame */}}, RTL::RTL_DESTINATION_SAFE_POINT, 0.f, kHomeAlt, true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		mission_stats_entry_s stats{};
		stats.num_items = static_cast<uint16_t>(c.points.size());
		ASSERT_EQ(dm_write(DM_KEY_SAFE_POINTS, 0, &stats, sizeof(stats)), (ssize_t)sizeof(stats));

		for (size_t i = 0; i < c.points.size(); i++) {
			mission_safe_point_s p{};
			offset_from_home(c.points[i].north_m, 0.f, p.lat, p.lon);
			p.alt = c.points[i].alt;
			p.frame = c.points[i].frame;
			ASSERT_EQ(dm_write(DM_KEY_SAFE_POINTS, i + 1, &p, sizeof(p)), (ssize_t)sizeof(p));
		}

		VehicleState v;
		v.north_m = 200.f;
		fly(v);
		tav_test::ModuleBoard::take_log();
		_navigator->rtl().find_RTL_destination();
		const RTL::RTLPosition &d = _navigator->rtl().get_destination();
		EXPECT_EQ(d.type, c.type);
		float north = 0.f;
		float east = 0.f;
		from_home(d.lat, d.lon, north, east);
		EXPECT_NEAR(north, c.expected_north, 0.1f);
		EXPECT_FLOAT_EQ(d.alt, c.expected_alt);
		EXPECT_EQ(logged(tav_test::ModuleBoard::take_log(), "RTL: unsupported MAV_FRAME"), c.unsupported);
	}

	EXPECT_EQ(tav_test::module_command(dataman_main, "dataman", {"stop"}), 0);
}

// The time estimate of a multicopter 200 m north and 10 m above home, at
// the default rates: climb 50 m at 3 m/s, 200 m at 5 m/s, descend 30 m at
// 1.5 m/s, the land delay, land 30 m at 0.7 m/s; a negative delay takes
// its second off. Without a home or a recent position there is none.
TEST_F(ModesTest, ReturnTimeEstimateSumsThePhases)
{
	const float flight = 50.f / 3.f + 200.f / 5.f + 30.f / 1.5f + 30.f / 0.7f;

	const struct {
		float land_delay;
		bool home_valid;
		hrt_abstime position_age;
		bool valid;
		float expected;
	} cases[] = {
		{0.f, true, 0, true, flight},
		{5.f, true, 0, true, flight + 5.f},
		{-1.f, true, 0, true, flight - 1.f},
		{0.f, false, 0, false, 0.f},
		{0.f, true, 11 * second, false, 0.f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		set_param("RTL_LAND_DELAY", c.land_delay);
		_navigator->params_update();
		VehicleState v;
		v.north_m = 200.f;
		fly(v);
		emu::clock_advance(c.position_age + 1100 * ms);
		_estimates.records();
		v.home_valid = c.home_valid;
		v.new_global_position = c.position_age == 0;
		fly(v);
		const std::vector<rtl_time_estimate_s> e = _estimates.records();
		ASSERT_EQ(e.size(), 1u);
		EXPECT_EQ(e[0].valid, c.valid);
		EXPECT_NEAR(e[0].time_estimate, c.expected, 0.01f);

		if (c.valid) {
			EXPECT_NEAR(e[0].safe_time_estimate, c.expected * 1.1f + 100.f, 0.01f);
		}
	}
}

// When the vehicle cannot make way toward the destination the estimate is
// marked invalid, never NaN, infinite or negative: a cruise speed of zero,
// a cross wind stronger than the airspeed, a head wind faster than it. A
// rover uses a cruise speed of 1,000,000 m/s without its speed parameter.
TEST_F(ModesTest, ReturnTimeEstimateIsInvalidWhenTheGroundSpeedCannotBeReached)
{
	// This system has no fixed-wing speed parameters: the airspeed is 1e6 m/s.
	const float airspeed = 1000000.f;

	const struct {
		uint8_t vehicle_type;
		float cruise;
		float wind_north, wind_east;
		bool valid;
	} cases[] = {
		{vs::VEHICLE_TYPE_ROTARY_WING, 0.f, 0.f, 0.f, false},
		{vs::VEHICLE_TYPE_ROTARY_WING, -2.f, 0.f, 0.f, false},
		{vs::VEHICLE_TYPE_FIXED_WING, 5.f, 0.f, 0.f, true},
		{vs::VEHICLE_TYPE_FIXED_WING, 5.f, 0.f, 1.5f * airspeed, false},    // cross wind
		{vs::VEHICLE_TYPE_FIXED_WING, 5.f, 1.5f * airspeed, 0.f, false},    // head wind (the vehicle is north of home)
		{vs::VEHICLE_TYPE_FIXED_WING, 5.f, -1.5f * airspeed, 0.f, true},    // tail wind
		{vs::VEHICLE_TYPE_ROVER, 5.f, 0.f, 0.f, true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		set_param("MPC_XY_CRUISE", c.cruise);
		_navigator->params_update();
		VehicleState v;
		v.vehicle_type = c.vehicle_type;
		v.north_m = 200.f;
		v.height_m = 70.f;
		emu::clock_advance(1100 * ms);
		wind_s wind{};
		wind.timestamp = hrt_absolute_time();
		wind.windspeed_north = c.wind_north;
		wind.windspeed_east = c.wind_east;
		tav_test::publish_record(ORB_ID(wind), wind);
		_estimates.records();
		fly(v);
		const std::vector<rtl_time_estimate_s> e = _estimates.records();
		ASSERT_EQ(e.size(), 1u);
		EXPECT_EQ(e[0].valid, c.valid);
		EXPECT_TRUE(isfinite(e[0].time_estimate) && e[0].time_estimate >= 0.f) << e[0].time_estimate;
		EXPECT_TRUE(isfinite(e[0].safe_time_estimate) && e[0].safe_time_estimate >= 0.f) << e[0].safe_time_estimate;

		if (c.vehicle_type == vs::VEHICLE_TYPE_ROVER) {
			// No climb (60 m return altitude is below it), 200 m at 1e6 m/s, then descend and land.
			EXPECT_NEAR(e[0].time_estimate, 200.f / airspeed + 40.f / airspeed + 30.f / 0.7f, 0.01f);
		}
	}
}

// The takeoff altitude: MIS_TAKEOFF_ALT above the vehicle without a
// command; a commanded altitude raised to that minimum, silently when less
// than 0.1 m short; without a home the minimum is below the vehicle, which
// then takes off to where it is.
TEST_F(ModesTest, TakeoffAltitudeAndItsMessages)
{
	const float minimum = kHomeAlt + 2.5f;

	const struct {
		bool home_valid;
		float commanded;   // NaN: no command
		float expected;
		const char *message;
	} cases[] = {
		{true, NAN, minimum, "Using minimum takeoff altitude: 2.50 m"},
		{true, kHomeAlt + 10.f, kHomeAlt + 10.f, nullptr},
		{true, minimum - 0.05f, minimum, nullptr},
		{true, minimum - 1.f, minimum, "Using minimum takeoff altitude: 2.50 m"},
		{false, NAN, kHomeAlt, "Already higher than takeoff altitude"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		VehicleState v;
		v.landed = true;
		v.height_m = 0.f;
		v.home_valid = c.home_valid;
		fly(v);
		tav_test::ModuleBoard::take_log();

		position_setpoint_s &command = _navigator->get_takeoff_triplet()->current;

		if (isfinite(c.commanded)) {
			command.valid = true;
			command.timestamp = hrt_absolute_time();
			command.alt = c.commanded;
			command.lat = NAN;
			command.lon = NAN;
			command.yaw = 1.f;
		}

		v.nav_state = vs::NAVIGATION_STATE_AUTO_TAKEOFF;
		fly(v);
		const position_setpoint_s &sp = _navigator->get_position_setpoint_triplet()->current;
		EXPECT_TRUE(sp.valid);
		EXPECT_EQ(sp.type, ps::SETPOINT_TYPE_TAKEOFF);
		EXPECT_FLOAT_EQ(sp.alt, c.expected);
		EXPECT_FALSE(command.valid) << "the command's setpoint is used once";

		if (isfinite(c.commanded)) {
			EXPECT_FLOAT_EQ(sp.yaw, 1.f);
		}

		const std::vector<std::string> log = tav_test::ModuleBoard::take_log();

		if (c.message != nullptr) {
			EXPECT_TRUE(logged(log, c.message)) << joined(log);

		} else {
			EXPECT_FALSE(logged(log, "takeoff altitude")) << joined(log);
		}

		v.nav_state = vs::NAVIGATION_STATE_POSCTL;
		fly(v);
	}
}

// Takeoff climbs and, once at its altitude, is finished once: a hold there
// and the completion of the takeoff state.
TEST_F(ModesTest, TakeoffCompletesAtItsAltitudeAndHolds)
{
	VehicleState v;
	v.landed = true;
	v.height_m = 0.f;
	fly(v);
	v.nav_state = vs::NAVIGATION_STATE_AUTO_TAKEOFF;
	fly(v);
	EXPECT_FALSE(_navigator->get_mission_result()->finished);
	_completed.records();

	// Off the ground, not yet high enough.
	v.landed = false;
	v.height_m = 1.f;
	fly(v);
	EXPECT_TRUE(_completed.records().empty());

	v.height_m = 2.f;   // 2.5 m takeoff: acceptance 2.5 x 0.5 = 1.25 m below it
	fly(v);
	fly(v);
	const std::vector<mode_completed_s> completed = _completed.records();
	ASSERT_EQ(completed.size(), 1u);
	EXPECT_EQ(completed[0].nav_state, vs::NAVIGATION_STATE_AUTO_TAKEOFF);
	EXPECT_TRUE(_navigator->get_mission_result()->finished);
	const position_setpoint_s &sp = _navigator->get_position_setpoint_triplet()->current;
	EXPECT_EQ(sp.type, ps::SETPOINT_TYPE_LOITER);
	EXPECT_FLOAT_EQ(sp.alt, kHomeAlt + 2.5f);
}

// Land descends where the vehicle is, is finished once landed (an idle
// setpoint), and climbs MIS_LND_ABRT_ALT away when the controller aborts.
TEST_F(ModesTest, LandLandsHereAndClimbsAwayOnAbort)
{
	TopicReader<vehicle_command_s> commands{ORB_ID(vehicle_command)};
	VehicleState v;
	v.north_m = 30.f;
	v.height_m = 15.f;
	fly(v);
	v.nav_state = vs::NAVIGATION_STATE_AUTO_LAND;
	fly(v);
	const position_setpoint_s &sp = _navigator->get_position_setpoint_triplet()->current;
	EXPECT_TRUE(sp.valid);
	EXPECT_EQ(sp.type, ps::SETPOINT_TYPE_LAND);
	float north = 0.f;
	float east = 0.f;
	from_home(sp.lat, sp.lon, north, east);
	EXPECT_NEAR(north, 30.f, 0.05f);
	EXPECT_FALSE(_navigator->get_can_loiter_at_sp());
	_completed.records();
	commands.records();

	emu::clock_advance(10 * ms);
	position_controller_landing_status_s abort{};
	abort.timestamp = hrt_absolute_time();
	abort.abort_status = 1;
	tav_test::publish_record(ORB_ID(position_controller_landing_status), abort);
	fly(v);
	const std::vector<vehicle_command_s> sent = commands.records();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].command, vehicle_command_s::VEHICLE_CMD_DO_REPOSITION);
	EXPECT_FLOAT_EQ(sent[0].param1, -1.f);
	EXPECT_FLOAT_EQ(sent[0].param2, 1.f);
	EXPECT_FLOAT_EQ(sent[0].param7, kHomeAlt + 15.f + 30.f);

	v.landed = true;
	v.height_m = 0.f;
	fly(v);
	fly(v);
	const std::vector<mode_completed_s> completed = _completed.records();
	ASSERT_EQ(completed.size(), 1u);
	EXPECT_EQ(completed[0].nav_state, vs::NAVIGATION_STATE_AUTO_LAND);
	EXPECT_TRUE(_navigator->get_mission_result()->finished);
	EXPECT_EQ(_navigator->get_position_setpoint_triplet()->current.type, ps::SETPOINT_TYPE_IDLE);
}

// Hold flies to a reposition less than 500 ms old, from where the vehicle
// is, and uses it once; an older one is ignored and the hold stays.
TEST_F(ModesTest, HoldFliesToAFreshReposition)
{
	VehicleState v;
	v.nav_state = vs::NAVIGATION_STATE_AUTO_LOITER;
	fly(v);
	position_setpoint_triplet_s *triplet = _navigator->get_position_setpoint_triplet();
	const double hold_lat = triplet->current.lat;

	for (const hrt_abstime age : {600 * ms, 100 * ms}) {
		SCOPED_TRACE(age);
		position_setpoint_s &rep = _navigator->get_reposition_triplet()->current;
		rep = triplet->current;
		offset_from_home(80.f, 20.f, rep.lat, rep.lon);
		rep.alt = kHomeAlt + 25.f;
		rep.type = ps::SETPOINT_TYPE_LOITER;
		rep.valid = true;
		rep.timestamp = hrt_absolute_time();
		emu::clock_advance(age);
		fly(v);

		if (age > 500 * ms) {
			EXPECT_DOUBLE_EQ(triplet->current.lat, hold_lat);
			rep.valid = false;
			continue;
		}

		float north = 0.f;
		float east = 0.f;
		from_home(triplet->current.lat, triplet->current.lon, north, east);
		EXPECT_NEAR(north, 80.f, 0.05f);
		EXPECT_NEAR(east, 20.f, 0.05f);
		EXPECT_FLOAT_EQ(triplet->current.alt, kHomeAlt + 25.f);
		EXPECT_TRUE(triplet->previous.valid);
		EXPECT_FLOAT_EQ(triplet->previous.alt, kHomeAlt + 10.f);
		EXPECT_FALSE(triplet->next.valid);
		EXPECT_FALSE(_navigator->get_reposition_triplet()->current.valid);
		EXPECT_TRUE(_navigator->get_can_loiter_at_sp());
	}
}

} // namespace

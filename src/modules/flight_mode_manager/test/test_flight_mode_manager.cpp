// The flight mode manager on an in-process board on the simulated clock: the
// test publishes the vehicle status, the control mode, the sticks and the
// position estimate, and reads the task in charge (from its status), the
// trajectory setpoint, the constraints and the gear.

#include "../FlightModeManager.hpp"

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/position_setpoint_triplet.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

extern "C" int flight_mode_manager_main(int argc, char *argv[]);

namespace
{

constexpr uint64_t STEP_US = 20000;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("flight_mode_manager"));

template<typename T>
void publish(const orb_metadata *meta, const T &record) { tav_test::publish_record(meta, record); }

void set_param(const char *name, int32_t value) { ASSERT_EQ(param_set(param_find(name), &value), 0) << name; }
void set_param(const char *name, float value) { ASSERT_EQ(param_set(param_find(name), &value), 0) << name; }

// A valid estimate at rest at height -z above the origin, heading 0.
vehicle_local_position_s at_rest(float z = -5.f)
{
	vehicle_local_position_s p{};
	p.xy_valid = p.z_valid = p.v_xy_valid = p.v_z_valid = true;
	p.z = z;
	p.heading_good_for_control = true;
	p.vxy_max = p.vz_max = INFINITY;
	p.hagl_min = p.hagl_max = p.dist_bottom = NAN;
	return p;
}

size_t count(const std::vector<std::string> &lines, const std::string &text)
{
	return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string & l) {
		return l.find(text) != std::string::npos;
	}));
}

struct Vehicle {
	uint8_t nav_state{vehicle_status_s::NAVIGATION_STATE_ALTCTL};
	uint8_t vehicle_type{vehicle_status_s::VEHICLE_TYPE_ROTARY_WING};
	bool in_transition{false};
	bool armed{true};
	bool auto_enabled{false};
	bool altitude_enabled{true};
};

class FlightModeManagerModule : public tav_test::ModuleFixture<FlightModeManager>
{
protected:
	FlightModeManagerModule() : ModuleFixture(flight_mode_manager_main, "flight_mode_manager", STEP_US) {}

	void SetUp() override
	{
		ModuleFixture::SetUp();
		takeoff(takeoff_status_s::TAKEOFF_STATE_FLIGHT);
		home(false, 0.f);
	}

	// Starts the module with the parameters the test set.
	void start(int32_t pos_mode = 0)
	{
		set_param("MPC_POS_MODE", pos_mode);
		ASSERT_EQ(command({"start"}), 0);
		tav_test::ModuleBoard::take_log();
	}

	static void vehicle(const Vehicle &v)
	{
		vehicle_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.nav_state = v.nav_state;
		s.vehicle_type = v.vehicle_type;
		s.in_transition_mode = v.in_transition;
		publish(ORB_ID(vehicle_status), s);

		vehicle_control_mode_s m{};
		m.timestamp = s.timestamp;
		m.flag_armed = v.armed;
		m.flag_control_auto_enabled = v.auto_enabled;
		m.flag_control_altitude_enabled = v.altitude_enabled;
		publish(ORB_ID(vehicle_control_mode), m);
	}

	static void takeoff(uint8_t state)
	{
		takeoff_status_s t{};
		t.timestamp = hrt_absolute_time();
		t.takeoff_state = state;
		publish(ORB_ID(takeoff_status), t);
	}

	static void home(bool valid_alt, float z)
	{
		home_position_s h{};
		h.timestamp = hrt_absolute_time();
		h.valid_alt = valid_alt;
		h.z = z;
		publish(ORB_ID(home_position), h);
	}

	// One cycle with the sticks (throttle centred at 0) and an estimate;
	// true when a trajectory setpoint came out.
	bool cycle(vehicle_local_position_s p = at_rest(), float throttle = 0.f, bool sticks = true)
	{
		if (sticks) {
			tav_test::publish_sticks(0.f, 0.f, 0.f, throttle);

		} else {
			manual_control_setpoint_s none{};
			none.timestamp = hrt_absolute_time();
			publish(ORB_ID(manual_control_setpoint), none);
		}

		p.timestamp = p.timestamp_sample = hrt_absolute_time();
		publish(ORB_ID(vehicle_local_position), p);
		emu::clock_advance(STEP_US);
		constraints_sub.update(&constraints);
		return setpoint_sub.update(&setpoint);
	}

	// The task index the status reports, -1 for none.
	int task()
	{
		tav_test::ModuleBoard::take_log();
		EXPECT_EQ(command({"status"}), 0);
		const std::string active = "active flight task: ";

		for (const std::string &line : tav_test::ModuleBoard::take_log()) {
			const size_t at = line.find(active);

			if (at != std::string::npos) {
				return std::stoi(line.substr(at + active.size()));
			}
		}

		return -1;
	}

	uORB::Subscription setpoint_sub{ORB_ID(trajectory_setpoint)};
	uORB::Subscription constraints_sub{ORB_ID(vehicle_constraints)};
	trajectory_setpoint_s setpoint{};
	vehicle_constraints_s constraints{};
};

constexpr int NONE = static_cast<int>(FlightTaskIndex::None);
constexpr int AUTO = static_cast<int>(FlightTaskIndex::Auto);
constexpr int DESCEND = static_cast<int>(FlightTaskIndex::Descend);
constexpr int MANUAL_ALTITUDE = static_cast<int>(FlightTaskIndex::ManualAltitude);
constexpr int MANUAL_POSITION = static_cast<int>(FlightTaskIndex::ManualPosition);
constexpr int TRANSITION = static_cast<int>(FlightTaskIndex::Transition);

TEST_F(FlightModeManagerModule, EachNavigationStateSelectsItsTask)
{
	start();

	const struct {
		const char *what;
		Vehicle v;
		int task;
	} cases[] = {
		{"altitude mode", {vehicle_status_s::NAVIGATION_STATE_ALTCTL}, MANUAL_ALTITUDE},
		{"descend", {vehicle_status_s::NAVIGATION_STATE_DESCEND}, DESCEND},
		{"descend with the automatic flags", {vehicle_status_s::NAVIGATION_STATE_DESCEND, 1, false, true, true}, DESCEND},
		{"manual", {vehicle_status_s::NAVIGATION_STATE_MANUAL}, NONE},
		{"stabilised", {vehicle_status_s::NAVIGATION_STATE_STAB}, NONE},
		{"fixed-wing, even in altitude mode", {vehicle_status_s::NAVIGATION_STATE_ALTCTL, vehicle_status_s::VEHICLE_TYPE_FIXED_WING}, NONE},
		{"VTOL transition", {vehicle_status_s::NAVIGATION_STATE_ALTCTL, 1, true}, TRANSITION},
		{"transition without altitude control", {vehicle_status_s::NAVIGATION_STATE_STAB, 1, true, true, false, false}, NONE},
		{"position mode", {vehicle_status_s::NAVIGATION_STATE_POSCTL}, MANUAL_POSITION},
		{"hold", {vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER, 1, false, true, true}, AUTO},
		{"mission", {vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION, 1, false, true, true}, AUTO},
		{"return", {vehicle_status_s::NAVIGATION_STATE_AUTO_RTL, 1, false, true, true}, AUTO},
		{"take-off", {vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF, 1, false, true, true}, AUTO},
		{"landing", {vehicle_status_s::NAVIGATION_STATE_AUTO_LAND, 1, false, true, true}, AUTO},
		{"follow target without its task", {vehicle_status_s::NAVIGATION_STATE_AUTO_FOLLOW_TARGET, 1, false, true, true}, MANUAL_POSITION},
		{"orbit without an orbit task", {vehicle_status_s::NAVIGATION_STATE_ORBIT, 1, false, true, true}, MANUAL_POSITION},
	};

	for (const auto &c : cases) {
		vehicle(c.v);
		ASSERT_EQ(cycle(), c.task != NONE) << c.what;
		ASSERT_TRUE(cycle() == (c.task != NONE)) << c.what;
		EXPECT_EQ(task(), c.task) << c.what;
	}
}

// A state whose task this system lacks flies the position task, kept
// running from cycle to cycle (not rebuilt, which would move its hold).
TEST_F(FlightModeManagerModule, AStateWithoutItsTaskKeepsThePositionTaskRunning)
{
	start();

	for (const uint8_t nav_state : {vehicle_status_s::NAVIGATION_STATE_AUTO_FOLLOW_TARGET, vehicle_status_s::NAVIGATION_STATE_ORBIT}) {
		SCOPED_TRACE(static_cast<int>(nav_state));
		vehicle({vehicle_status_s::NAVIGATION_STATE_ALTCTL});
		ASSERT_TRUE(cycle());
		vehicle({nav_state, 1, false, true, true});
		vehicle_local_position_s p = at_rest();
		p.x = 2.f;
		ASSERT_TRUE(cycle(p));
		ASSERT_TRUE(cycle(p));
		ASSERT_FLOAT_EQ(setpoint.position[0], 2.f);

		// The vehicle drifts: the hold stays where it was taken.
		p.x = 2.3f;
		ASSERT_TRUE(cycle(p));
		ASSERT_TRUE(cycle(p));
		EXPECT_FLOAT_EQ(setpoint.position[0], 2.f);
		EXPECT_EQ(task(), MANUAL_POSITION);
	}
}

// In an automatic mode the automatic task flies the navigator's triplet:
// toward a target 20 m north at the vehicle's height, speeding up smoothly.
TEST_F(FlightModeManagerModule, AnAutomaticModeFliesTheNavigatorsTriplet)
{
	start();
	vehicle({vehicle_status_s::NAVIGATION_STATE_AUTO_LOITER, 1, false, true, true});
	position_setpoint_triplet_s triplet{};
	triplet.timestamp = hrt_absolute_time();
	triplet.current.timestamp = triplet.timestamp;
	MapProjection(0., 0., 1).reproject(20.f, 0.f, triplet.current.lat, triplet.current.lon);
	triplet.current.alt = 5.f;   // the estimate has no reference: altitude 0 at the origin, the vehicle at z = -5
	triplet.current.yaw = NAN;
	triplet.current.acceptance_radius = 2.f;
	triplet.current.cruising_speed = -1.f;
	triplet.current.type = position_setpoint_s::SETPOINT_TYPE_POSITION;
	triplet.current.valid = true;
	publish(ORB_ID(position_setpoint_triplet), triplet);

	float previous_speed = 0.f;

	for (int i = 0; i < 25; i++) {
		ASSERT_TRUE(cycle());
		EXPECT_GE(setpoint.velocity[0], previous_speed - 1e-4f) << i;
		EXPECT_NEAR(setpoint.velocity[1], 0.f, 1e-3f);
		EXPECT_NEAR(setpoint.position[2], -5.f, 1e-3f);
		previous_speed = setpoint.velocity[0];
	}

	EXPECT_GT(previous_speed, 0.2f);
	EXPECT_LT(setpoint.acceleration[0], 3.f + 1e-3f);   // MPC_ACC_HOR
	EXPECT_EQ(task(), AUTO);
}

TEST_F(FlightModeManagerModule, AltitudeModeHoldsTheHeightWithTheThrottleCentred)
{
	start();
	vehicle({});
	ASSERT_TRUE(cycle());
	ASSERT_TRUE(cycle());
	EXPECT_FLOAT_EQ(setpoint.position[2], -5.f);
	EXPECT_FLOAT_EQ(setpoint.velocity[2], 0.f);
	EXPECT_TRUE(std::isnan(setpoint.position[0]));
	EXPECT_EQ(setpoint.timestamp, hrt_absolute_time() - STEP_US);
	EXPECT_FLOAT_EQ(constraints.speed_up, 3.f);
	EXPECT_FALSE(constraints.want_takeoff);

	// Full throttle high above the ground: climbing at the highest speed, and a take-off wish.
	ASSERT_TRUE(cycle(at_rest(-20.f), 1.f));
	EXPECT_TRUE(std::isnan(setpoint.position[2]));
	EXPECT_FLOAT_EQ(setpoint.velocity[2], -3.f);
	EXPECT_TRUE(constraints.want_takeoff);
}

TEST_F(FlightModeManagerModule, WithoutSticksAltitudeModeCannotStartAndDescendRuns)
{
	start();
	vehicle({});

	for (int i = 0; i < 5; i++) {
		ASSERT_TRUE(cycle(at_rest(), 0.f, false));
	}

	EXPECT_EQ(task(), DESCEND);
	EXPECT_FLOAT_EQ(setpoint.velocity[2], 0.7f);

	// The sticks come back: altitude mode again. Lost once more, the running
	// task stays but puts out no setpoint (the position controller's failsafe).
	ASSERT_TRUE(cycle());
	EXPECT_EQ(task(), MANUAL_ALTITUDE);
	ASSERT_TRUE(cycle(at_rest(), 0.f, false));
	EXPECT_EQ(task(), MANUAL_ALTITUDE);
	EXPECT_TRUE(std::isnan(setpoint.position[2]) && std::isnan(setpoint.velocity[2]));
}

TEST_F(FlightModeManagerModule, MismatchIsReportedOnceWhileArmed)
{
	start();
	tav_test::ModuleBoard::take_log();
	const std::string report = "Matching flight task was not able to run, Nav state: 1, Task: 1";
	Vehicle v;

	for (int i = 0; i < 5; i++) {
		vehicle(v);
		cycle(at_rest(), 0.f, false);
	}

	EXPECT_EQ(count(tav_test::ModuleBoard::take_log(), report), 1u);

	// Disarmed, a new episode is not reported.
	vehicle(v);
	cycle();
	v.armed = false;
	vehicle(v);
	cycle(at_rest(), 0.f, false);
	EXPECT_EQ(count(tav_test::ModuleBoard::take_log(), report), 0u);
}

TEST_F(FlightModeManagerModule, FollowTargetWithoutItsTaskFliesThePilotsTaskAndSaysSo)
{
	start();
	vehicle({vehicle_status_s::NAVIGATION_STATE_AUTO_FOLLOW_TARGET, 1, false, true, true});

	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(cycle());
	}

	EXPECT_EQ(count(tav_test::ModuleBoard::take_log(), "Matching flight task was not able to run, Nav state: 19"), 1u);
	EXPECT_EQ(task(), MANUAL_POSITION);
}

TEST_F(FlightModeManagerModule, AnInvalidPositionModeIsResetAndReported)
{
	start(2);
	vehicle({vehicle_status_s::NAVIGATION_STATE_POSCTL});
	ASSERT_TRUE(cycle());

	EXPECT_EQ(count(tav_test::ModuleBoard::take_log(), "MPC_POS_MODE 2 invalid, resetting"), 1u);
	int32_t stored = -1;
	ASSERT_EQ(param_get(param_find("MPC_POS_MODE"), &stored), 0);
	EXPECT_EQ(stored, 4);
	EXPECT_EQ(task(), static_cast<int>(FlightTaskIndex::ManualAcceleration));

	// With the acceleration-based position mode, altitude mode is the smooth one.
	vehicle({vehicle_status_s::NAVIGATION_STATE_ALTCTL});
	ASSERT_TRUE(cycle());
	EXPECT_EQ(task(), static_cast<int>(FlightTaskIndex::ManualAltitudeSmoothVel));
}

TEST_F(FlightModeManagerModule, AboveTheAltitudeCeilingOnlyDescentIsAllowed)
{
	set_param("LNDMC_ALT_MAX", 10.f);
	start();
	home(true, 0.f);
	vehicle({});

	const struct {
		float z;
		float pz, vz;
	} cases[] = {
		{-12.f, -10.f, 0.f},    // above: back to the ceiling, the climb cut
		{-8.f, NAN, -2.4f},     // below: the climb goes on (slowed near the ground)
	};

	for (const auto &c : cases) {
		ASSERT_TRUE(cycle(at_rest(c.z), 1.f));
		ASSERT_TRUE(cycle(at_rest(c.z), 1.f));

		if (std::isnan(c.pz)) {
			EXPECT_TRUE(std::isnan(setpoint.position[2])) << c.z;

		} else {
			EXPECT_FLOAT_EQ(setpoint.position[2], c.pz) << c.z;
		}

		EXPECT_FLOAT_EQ(setpoint.velocity[2], c.vz) << c.z;
	}
}

TEST_F(FlightModeManagerModule, DescendLowersTheGearOnce)
{
	start();
	uORB::Subscription gear_sub{ORB_ID(landing_gear)};
	landing_gear_s gear{};
	gear_sub.update(&gear);
	vehicle({vehicle_status_s::NAVIGATION_STATE_DESCEND});
	ASSERT_TRUE(cycle());
	ASSERT_TRUE(gear_sub.update(&gear));
	EXPECT_EQ(gear.landing_gear, landing_gear_s::GEAR_DOWN);
	ASSERT_TRUE(cycle());
	EXPECT_FALSE(gear_sub.update(&gear));
}

TEST_F(FlightModeManagerModule, BeforeTheTakeoffRampTheTaskRestartsAtTheCurrentState)
{
	start();
	takeoff(takeoff_status_s::TAKEOFF_STATE_READY_FOR_TAKEOFF);
	vehicle({});
	ASSERT_TRUE(cycle(at_rest(0.f)));

	// The vehicle is lifted by 1 m while waiting: the hold follows it.
	ASSERT_TRUE(cycle(at_rest(-1.f)));
	ASSERT_TRUE(cycle(at_rest(-1.f)));
	EXPECT_FLOAT_EQ(setpoint.position[2], -1.f);

	takeoff(takeoff_status_s::TAKEOFF_STATE_FLIGHT);
	ASSERT_TRUE(cycle(at_rest(-1.f)));
	ASSERT_TRUE(cycle(at_rest(-2.f)));
	EXPECT_FLOAT_EQ(setpoint.position[2], -1.f) << "in flight the hold stays";
}

} // namespace

// The automatic task flying triplets with a vehicle that follows its
// setpoints exactly: holding without a triplet, the gentle take-off near
// the ground, the landing speeds by height, the heading-first mode, the
// cruise speed override, idle on the ground and corner cutting.

#include "task_inputs.h"

#include <Auto/FlightTaskAuto.hpp>
#include <parameters/param.h>
#include <uORB/topics/position_setpoint_triplet.h>
#include <uORB/topics/vehicle_status.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace
{

using namespace task_test;
using matrix::Vector2f;
using matrix::Vector3f;
using ps = position_setpoint_s;

constexpr double kRefLat = 47.;
constexpr double kRefLon = 8.;
constexpr float kRefAlt = 400.f;

void set_param(const char *name, int32_t value) { ASSERT_EQ(param_set(param_find(name), &value), 0) << name; }

// A setpoint at local (x, y, z) of the given type.
position_setpoint_s waypoint(float x, float y, float z, uint8_t type = ps::SETPOINT_TYPE_POSITION)
{
	position_setpoint_s sp{};
	sp.timestamp = hrt_absolute_time();
	MapProjection(kRefLat, kRefLon, 1).reproject(x, y, sp.lat, sp.lon);
	sp.alt = kRefAlt - z;
	sp.yaw = NAN;
	sp.acceptance_radius = 2.f;
	sp.loiter_radius = 80.f;
	sp.cruising_speed = -1.f;
	sp.cruising_throttle = NAN;
	sp.type = type;
	sp.valid = true;
	return sp;
}

void publish_triplet(const position_setpoint_s &current, const position_setpoint_s *previous = nullptr,
		     const position_setpoint_s *next = nullptr)
{
	position_setpoint_triplet_s t{};
	t.timestamp = hrt_absolute_time();
	t.current = current;

	if (previous != nullptr) { t.previous = *previous; }

	if (next != nullptr) { t.next = *next; }

	tav_test::publish_record(ORB_ID(position_setpoint_triplet), t);
}

// A multicopter that is exactly where the last setpoint put it.
class AutoTaskTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		vehicle_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
		tav_test::publish_record(ORB_ID(vehicle_status), status);
		state = at_rest(-10.f);
		state.xy_global = state.z_global = true;
		state.ref_lat = kRefLat;
		state.ref_lon = kRefLon;
		state.ref_alt = kRefAlt;
		state.ref_timestamp = 1;
		publish(state);
		step();
	}

	void start()
	{
		publish(state);
		step();
		task.reset(new FlightTaskAuto());
		ASSERT_TRUE(task->updateInitialize());
		ASSERT_TRUE(task->activate(FlightTask::empty_trajectory_setpoint));
	}

	// One cycle; the vehicle then follows the setpoint.
	trajectory_setpoint_s cycle(bool follow = true)
	{
		publish(state);
		step();
		EXPECT_TRUE(task->updateInitialize());
		EXPECT_TRUE(task->update());
		const trajectory_setpoint_s s = task->getTrajectorySetpoint();

		if (follow) {
			float *position[3] = {&state.x, &state.y, &state.z};
			float *velocity[3] = {&state.vx, &state.vy, &state.vz};

			for (int i = 0; i < 3; i++) {
				*velocity[i] = std::isfinite(s.velocity[i]) ? s.velocity[i] : 0.f;
				*position[i] = std::isfinite(s.position[i]) ? s.position[i] : *position[i] + *velocity[i] * STEP_S;
			}

			if (std::isfinite(s.yaw)) {
				state.heading = s.yaw;
			}
		}

		return s;
	}

	vehicle_local_position_s state{};
	std::unique_ptr<FlightTaskAuto> task;
};

TEST_F(AutoTaskTest, WithoutAValidTripletItHoldsWhereItIs)
{
	state.x = 3.f;
	state.heading = 0.7f;
	start();
	position_setpoint_s invalid = waypoint(50.f, 0.f, -10.f);
	invalid.valid = false;
	publish_triplet(invalid);

	for (int i = 0; i < 20; i++) {
		const trajectory_setpoint_s s = cycle();
		EXPECT_NEAR(s.position[0], 3.f, 1e-3f);
		EXPECT_NEAR(s.position[2], -10.f, 1e-3f);
		EXPECT_NEAR(s.yaw, 0.7f, 1e-4f);
	}
}

// Below MPC_LAND_ALT1 a take-off climbs at MPC_TKO_SPEED with at most
// MPC_TKO_SPEED / MPC_TKO_RAMP_T of acceleration, and asks to take off.
TEST_F(AutoTaskTest, TakeoffNearTheGroundClimbsGently)
{
	state.z = 0.f;
	start();
	publish_triplet(waypoint(0.f, 0.f, -8.f, ps::SETPOINT_TYPE_TAKEOFF));
	float fastest = 0.f;
	float hardest = 0.f;

	for (int i = 0; i < 500; i++) {
		const trajectory_setpoint_s s = cycle();
		fastest = std::max(fastest, -s.velocity[2]);
		hardest = std::max(hardest, -s.acceleration[2]);

		if (i == 10) {
			EXPECT_TRUE(task->getConstraints().want_takeoff);
		}
	}

	EXPECT_NEAR(fastest, 1.5f, 0.01f);
	EXPECT_LE(hardest, 0.5f + 1e-3f);
	EXPECT_GT(hardest, 0.4f);
	EXPECT_NEAR(state.z, -8.f, 0.3f);
}

// The landing speed by height above the ground: the fastest descent above
// MPC_LAND_ALT1, slowing linearly to MPC_LAND_SPEED at MPC_LAND_ALT2, and
// the crawl below MPC_LAND_ALT3 of distance-sensor height; gear down.
TEST_F(AutoTaskTest, LandingSlowsDownTowardTheGround)
{
	const float max_down = 1.5f;   // MPC_Z_VEL_MAX_DN default

	const struct {
		float height;
		float dist_bottom;
		float speed;
	} cases[] = {
		{20.f, NAN, max_down},
		{7.5f, NAN, 0.7f + (max_down - 0.7f) * 0.5f},
		{3.f, NAN, 0.7f},
		{3.f, 0.8f, 0.3f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.height);
		state.z = -c.height;
		state.dist_bottom = c.dist_bottom;
		state.dist_bottom_valid = std::isfinite(c.dist_bottom);
		start();
		publish_triplet(waypoint(0.f, 0.f, 0.f, ps::SETPOINT_TYPE_LAND));
		trajectory_setpoint_s s{};

		for (int i = 0; i < 150; i++) {
			s = cycle(false);   // held at this height
		}

		EXPECT_NEAR(s.velocity[2], c.speed, 0.01f);
		EXPECT_EQ(task->getGear().landing_gear, landing_gear_s::GEAR_DOWN);
	}
}

// MPC_YAW_MODE 4: the vehicle turns toward the next waypoint first and
// moves only once the heading is within MIS_YAW_ERR.
TEST_F(AutoTaskTest, HeadingFirstModeHoldsUntilAligned)
{
	set_param("MPC_YAW_MODE", int32_t(4));
	start();
	publish_triplet(waypoint(0.f, 40.f, -10.f));   // due east, the vehicle heads north
	bool moved_before_aligned = false;
	bool moved = false;

	for (int i = 0; i < 200; i++) {
		const trajectory_setpoint_s s = cycle();
		const float speed = Vector2f(s.velocity[0], s.velocity[1]).norm();
		const float error = fabsf(matrix::wrap_pi(1.5707964f - s.yaw));

		if (speed > 0.05f) {
			moved = true;
			moved_before_aligned = moved_before_aligned || error > math::radians(12.f) + 0.05f;
		}
	}

	EXPECT_TRUE(moved);
	EXPECT_FALSE(moved_before_aligned);
}

// The triplet's cruise speed is flown; a change-speed command newer than
// the triplet overrides it until a newer triplet brings its own.
TEST_F(AutoTaskTest, ChangeSpeedOverridesTheTripletUntilANewerOne)
{
	start();
	position_setpoint_s target = waypoint(400.f, 0.f, -10.f);
	target.cruising_speed = 3.f;
	publish_triplet(target);
	auto top_speed = [&]() {
		float fastest = 0.f;

		for (int i = 0; i < 250; i++) {
			const trajectory_setpoint_s s = cycle();
			fastest = std::max(fastest, Vector2f(s.velocity[0], s.velocity[1]).norm());
		}

		return fastest;
	};

	EXPECT_NEAR(top_speed(), 3.f, 0.05f);
	task->overrideCruiseSpeed(6.f);
	EXPECT_NEAR(top_speed(), 6.f, 0.05f);
	step();
	target.timestamp = hrt_absolute_time();
	target.cruising_speed = 2.f;
	publish_triplet(target);
	cycle();
	float after = 0.f;

	for (int i = 0; i < 250; i++) {
		const trajectory_setpoint_s s = cycle();
		after = Vector2f(s.velocity[0], s.velocity[1]).norm();
	}

	EXPECT_NEAR(after, 2.f, 0.05f);
}

// Idle on the ground: no thrust and no position or velocity demand.
TEST_F(AutoTaskTest, IdleCommandsNoThrust)
{
	state.z = 0.f;
	start();
	publish_triplet(waypoint(0.f, 0.f, 0.f, ps::SETPOINT_TYPE_IDLE));

	for (int i = 0; i < 5; i++) {
		const trajectory_setpoint_s s = cycle();
		EXPECT_TRUE(std::isnan(s.position[0]) && std::isnan(s.position[2]) && std::isnan(s.velocity[2]));
		EXPECT_FLOAT_EQ(s.acceleration[2], 100.f);
		EXPECT_FALSE(task->getConstraints().want_takeoff);
	}
}

// A leg with a 90-degree corner: the vehicle slows for the corner and cuts
// it inside the acceptance radius instead of stopping on the waypoint; it
// never exceeds the cruise speed.
TEST_F(AutoTaskTest, ACornerIsFlownWithoutStopping)
{
	start();
	position_setpoint_s previous = waypoint(0.f, 0.f, -10.f);
	position_setpoint_s corner = waypoint(60.f, 0.f, -10.f);
	position_setpoint_s next = waypoint(60.f, 60.f, -10.f);
	publish_triplet(corner, &previous, &next);
	float slowest_near_corner = INFINITY;
	float fastest = 0.f;

	for (int i = 0; i < 1500 && Vector2f(state.x - 60.f, state.y).norm() > 2.f; i++) {
		const trajectory_setpoint_s s = cycle();
		const float speed = Vector2f(s.velocity[0], s.velocity[1]).norm();
		fastest = std::max(fastest, speed);

		if (state.x > 50.f) {
			slowest_near_corner = std::min(slowest_near_corner, speed);
		}
	}

	ASSERT_LE(Vector2f(state.x - 60.f, state.y).norm(), 2.f);
	EXPECT_LE(fastest, 5.f + 0.01f);
	// At the corner: sqrt(MPC_XY_TRAJ_P x MPC_ACC_HOR x radius x tan(45 deg)) = sqrt(0.5 x 3 x 2) = 1.73 m/s.
	EXPECT_GT(slowest_near_corner, 1.5f);
	EXPECT_LT(slowest_near_corner, 2.f);
}

} // namespace

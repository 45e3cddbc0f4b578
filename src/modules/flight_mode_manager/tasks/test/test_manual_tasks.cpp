// The descend and the manual tasks cycle by cycle: sticks and estimates in,
// setpoints out.

#include "task_inputs.h"

#include <Descend/FlightTaskDescend.hpp>
#include <ManualAcceleration/FlightTaskManualAcceleration.hpp>
#include <ManualAltitude/FlightTaskManualAltitude.hpp>
#include <ManualAltitudeSmoothVel/FlightTaskManualAltitudeSmoothVel.hpp>
#include <ManualPosition/FlightTaskManualPosition.hpp>
#include <ManualPositionSmoothVel/FlightTaskManualPositionSmoothVel.hpp>
#include <parameters/param.h>

#include <gtest/gtest.h>

namespace
{

using namespace task_test;

void set_param(const char *name, int32_t value) { ASSERT_EQ(param_set(param_find(name), &value), 0) << name; }

// Sticks (throttle 0 is centred) and an estimate published, one step taken.
void inputs(const vehicle_local_position_s &p, float throttle = 0.f, float pitch = 0.f)
{
	tav_test::publish_sticks(0.f, pitch, 0.f, throttle);
	publish(p);
	step();
}

// A task activated on these inputs from no earlier setpoint.
template<class Task>
void start(Task &task, const vehicle_local_position_s &p, float throttle = 0.f)
{
	inputs(p, throttle);
	ASSERT_TRUE(task.updateInitialize());
	ASSERT_TRUE(task.activate(FlightTask::empty_trajectory_setpoint));
}

template<class Task>
trajectory_setpoint_s cycle(Task &task, const vehicle_local_position_s &p, float throttle = 0.f, float pitch = 0.f)
{
	inputs(p, throttle, pitch);
	EXPECT_TRUE(task.updateInitialize());
	EXPECT_TRUE(task.update());
	return task.getTrajectorySetpoint();
}

// Holds the sticks for `cycles` cycles: on `axis` the velocity setpoint
// changes by at most acc_max and the acceleration by at most MPC_JERK_MAX
// (8 m/s^3) per second, never passes v_target, ends there, and no position
// is held meanwhile.
template<class Task>
void expect_smooth_approach(Task &task, const vehicle_local_position_s &p, float throttle, float pitch, int axis,
			    float acc_max, float v_target, int cycles)
{
	float v_prev = 0.f;
	float a_prev = 0.f;
	float v = 0.f;

	for (int i = 0; i < cycles; i++) {
		const trajectory_setpoint_s s = cycle(task, p, throttle, pitch);
		v = s.velocity[axis];
		const float a = s.acceleration[axis];
		ASSERT_LE(fabsf(v - v_prev), acc_max * STEP_S + 1e-4f) << i;
		ASSERT_LE(fabsf(a - a_prev), 8.f * STEP_S + 1e-4f) << i;
		ASSERT_LE(v, v_target + 1e-4f) << i;
		ASSERT_TRUE(std::isnan(s.position[axis])) << i;
		v_prev = v;
		a_prev = a;
	}

	EXPECT_NEAR(v, v_target, 1e-3f);
}

class ManualTask : public ::testing::Test
{
protected:
	void SetUp() override { param_reset_all(); }
};

TEST_F(ManualTask, DescendAtTheLandingSpeedOrSinkBlind)
{
	FlightTaskDescend task;
	vehicle_local_position_s p = at_rest(-3.f);
	start(task, p);
	EXPECT_EQ(task.getGear().landing_gear, landing_gear_s::GEAR_DOWN);

	trajectory_setpoint_s s = cycle(task, p);
	EXPECT_FLOAT_EQ(s.velocity[2], 0.7f);
	EXPECT_TRUE(std::isnan(s.acceleration[2]));
	EXPECT_FLOAT_EQ(s.acceleration[0], 0.f);
	EXPECT_FLOAT_EQ(s.yaw, 0.f) << "the heading is held";

	p.v_z_valid = false;
	s = cycle(task, p);
	EXPECT_TRUE(std::isnan(s.velocity[2]));
	EXPECT_FLOAT_EQ(s.acceleration[2], FlightTaskDescend::BLIND_SINK_ACCELERATION);
}

TEST_F(ManualTask, DescendWithStickHelpScalesTheDescent)
{
	set_param("MPC_LAND_RC_HELP", int32_t(1));

	const struct {
		float throttle;
		float vz;
	} cases[] = {{0.f, 0.7f}, {1.f, 0.f}, {-1.f, 1.4f}};

	for (const auto &c : cases) {
		FlightTaskDescend task;
		start(task, at_rest(-3.f));
		EXPECT_FLOAT_EQ(cycle(task, at_rest(-3.f), c.throttle).velocity[2], c.vz) << c.throttle;
	}
}

TEST_F(ManualTask, AltitudeNeedsSticksAndAHeight)
{
	FlightTaskManualAltitude task;
	vehicle_local_position_s p = at_rest(-5.f);
	manual_control_setpoint_s none{};
	none.timestamp = hrt_absolute_time();
	tav_test::publish_record(ORB_ID(manual_control_setpoint), none);
	publish(p);
	step();
	EXPECT_FALSE(task.updateInitialize()) << "no sticks";

	p.z_valid = false;
	inputs(p);
	EXPECT_FALSE(task.updateInitialize()) << "no height";

	inputs(at_rest(-5.f));
	EXPECT_TRUE(task.updateInitialize());
}

TEST_F(ManualTask, AltitudeLocksOnceTheClimbHasSlowedBelowTheHoldSpeed)
{
	FlightTaskManualAltitude task;
	vehicle_local_position_s p = at_rest(-20.f);
	p.vz = -1.f;
	start(task, p, 1.f);
	trajectory_setpoint_s s = cycle(task, p, 1.f);
	EXPECT_TRUE(std::isnan(s.position[2]));

	// Throttle centred while still climbing fast: no hold yet.
	s = cycle(task, p);
	EXPECT_TRUE(std::isnan(s.position[2]));
	EXPECT_FLOAT_EQ(s.velocity[2], 0.f);

	p.z = -21.f;
	p.vz = -0.5f;
	s = cycle(task, p);
	EXPECT_FLOAT_EQ(s.position[2], -21.f);

	// The hold stays where it locked.
	p.z = -21.2f;
	p.vz = -0.2f;
	EXPECT_FLOAT_EQ(cycle(task, p).position[2], -21.f);
}

TEST_F(ManualTask, NearTheGroundTheVerticalSpeedsShrink)
{
	const struct {
		float height;
		float down, up;  // full stick speed limits (m/s)
	} cases[] = {
		{3.f, 0.7f, 1.5f},      // below MPC_LAND_ALT2: landing and take-off speeds
		{7.5f, 1.1f, 2.25f},    // half way to MPC_LAND_ALT1
		{12.f, 1.5f, 3.f},      // above: the full speeds
	};

	for (const auto &c : cases) {
		FlightTaskManualAltitude task;
		start(task, at_rest(-c.height));
		EXPECT_FLOAT_EQ(cycle(task, at_rest(-c.height), -1.f).velocity[2], c.down) << c.height;
		EXPECT_FLOAT_EQ(cycle(task, at_rest(-c.height), 1.f).velocity[2], -c.up) << c.height;
	}
}

TEST_F(ManualTask, ThrottleAboveSixtyFivePercentWantsTakeoff)
{
	const struct {
		float throttle;
		bool takeoff;
	} cases[] = {{0.f, false}, {0.29f, false}, {0.31f, true}, {1.f, true}};

	for (const auto &c : cases) {
		FlightTaskManualAltitude task;
		start(task, at_rest());
		cycle(task, at_rest(), c.throttle);
		EXPECT_EQ(task.getConstraints().want_takeoff, c.takeoff) << c.throttle;
	}
}

TEST_F(ManualTask, SmoothAltitudeLimitsAccelerationAndJerk)
{
	FlightTaskManualAltitudeSmoothVel task;
	const vehicle_local_position_s p = at_rest(-20.f);
	start(task, p);
	// Full down: MPC_ACC_DOWN_MAX, MPC_JERK_MAX, the full descent speed.
	expect_smooth_approach(task, p, -1.f, 0.f, 2, 3.f, 1.5f, 100);
}

TEST_F(ManualTask, AccelerationModeLocksThePositionAtRest)
{
	FlightTaskManualAcceleration task;
	vehicle_local_position_s p = at_rest(-20.f);
	p.x = 3.f;
	p.y = -2.f;
	start(task, p);
	trajectory_setpoint_s s = cycle(task, p);
	s = cycle(task, p);
	EXPECT_FLOAT_EQ(s.position[0], 3.f);
	EXPECT_FLOAT_EQ(s.position[1], -2.f);
	EXPECT_FLOAT_EQ(s.position[2], -20.f);

	// Before any take-off state there is no tilt to spend: the stick gives no acceleration.
	s = cycle(task, p, 0.f, 1.f);
	EXPECT_FLOAT_EQ(s.acceleration[0], 0.f);
}

TEST_F(ManualTask, PositionHoldWaitsUntilTheVehicleHasSlowed)
{
	FlightTaskManualPosition task;
	vehicle_local_position_s p = at_rest(-20.f);
	p.vx = 3.f;
	start(task, p);
	trajectory_setpoint_s s = cycle(task, p, 0.f, 1.f);
	EXPECT_FLOAT_EQ(s.velocity[0], 10.f) << "full stick: MPC_VEL_MANUAL";
	EXPECT_TRUE(std::isnan(s.position[0]));

	// Sticks released at 3 m/s: zero velocity, no hold.
	s = cycle(task, p);
	EXPECT_FLOAT_EQ(s.velocity[0], 0.f);
	EXPECT_TRUE(std::isnan(s.position[0]));

	// Below MPC_HOLD_MAX_XY the position locks where the vehicle is.
	p.x = 4.f;
	p.vx = 0.5f;
	s = cycle(task, p);
	EXPECT_FLOAT_EQ(s.position[0], 4.f);
	EXPECT_FLOAT_EQ(s.position[1], 0.f);
	EXPECT_TRUE(std::isnan(s.acceleration[0]));
	p.x = 4.3f;
	EXPECT_FLOAT_EQ(cycle(task, p).position[0], 4.f);
}

TEST_F(ManualTask, PositionStickSpeedFollowsTheEstimatorLimitButKeepsAMinimum)
{
	const struct {
		float vxy_max;
		float speed;
	} cases[] = {{INFINITY, 10.f}, {4.f, 4.f}, {0.2f, 0.3f}};

	for (const auto &c : cases) {
		FlightTaskManualPosition task;
		vehicle_local_position_s p = at_rest(-20.f);
		p.vxy_max = c.vxy_max;
		start(task, p);
		EXPECT_FLOAT_EQ(cycle(task, p, 0.f, 1.f).velocity[0], c.speed) << c.vxy_max;
	}
}

TEST_F(ManualTask, SmoothPositionLimitsAccelerationAndJerkThenLocksAtRest)
{
	FlightTaskManualPositionSmoothVel task;
	vehicle_local_position_s p = at_rest(-20.f);
	start(task, p);
	// Full forward: MPC_ACC_HOR_MAX, MPC_JERK_MAX, MPC_VEL_MANUAL.
	expect_smooth_approach(task, p, 0.f, 1.f, 0, 5.f, 10.f, 200);

	// A fresh start at rest with the sticks centred holds the position.
	FlightTaskManualPositionSmoothVel resting;
	p.x = 7.f;
	start(resting, p);
	cycle(resting, p);
	const trajectory_setpoint_s s = cycle(resting, p);
	EXPECT_FLOAT_EQ(s.position[0], 7.f);
	EXPECT_FLOAT_EQ(s.position[2], -20.f);
}

} // namespace

// The flight task base: its clock, the state taken from the estimate (and
// dropped when the estimate is old), the controller feedback, estimator
// resets handed to the task once each, and the take-off demand.

#include "task_inputs.h"

#include <FlightTask/FlightTask.hpp>

#include <gtest/gtest.h>
#include <tav_test/bare_board.h>

#include <vector>

namespace
{

using namespace task_test;

// The one board of this test program.
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("flight_task"));

// The base with its state and protected steps in reach, recording the resets.
class ProbeTask : public FlightTask
{
public:
	using FlightTask::_checkTakeoff;
	using FlightTask::_deltatime;
	using FlightTask::_dist_to_ground;
	using FlightTask::_position;
	using FlightTask::_position_setpoint;
	using FlightTask::_velocity;
	using FlightTask::_velocity_setpoint;
	using FlightTask::_velocity_setpoint_feedback;
	using FlightTask::_yaw;

	std::vector<float> resets;  // xy x, vxy x, z, vz, heading deltas in call order
	// The setpoint handed to the latest activate() call. It is kept here because the base does not
	// carry it over into its own setpoints, so a test could not read it back from the task.
	trajectory_setpoint_s activated_from{};

	bool activate(const trajectory_setpoint_s &last) override
	{
		// Recorded before the base runs. The override is virtual, so a call made from inside
		// reActivate() lands here too.
		activated_from = last;
		return FlightTask::activate(last);
	}

protected:
	// Only the x part is kept, so a reset along y alone would be recorded as 0. The handlers all
	// share one list, which lets a test check their order as well as their number.
	void _ekfResetHandlerPositionXY(const matrix::Vector2f &d) override { resets.push_back(d(0)); }
	void _ekfResetHandlerVelocityXY(const matrix::Vector2f &d) override { resets.push_back(d(0)); }
	void _ekfResetHandlerPositionZ(float d) override { resets.push_back(d); }
	void _ekfResetHandlerVelocityZ(float d) override { resets.push_back(d); }
	void _ekfResetHandlerHeading(float d) override { resets.push_back(d); }
};

TEST(FlightTask, DeltaTimeIsTheCyclePeriodCappedAtHalfASecond)
{
	ProbeTask task;
	publish(at_rest());
	// The first call gives the clock its starting point; each later call measures from the one
	// before, so the pauses below do not add up.
	task.updateInitialize();

	// A pause of 2 s is cut to 0.5 s, while 0.5 s itself passes unchanged.
	const struct {
		uint64_t pause_us;
		float dt;
	} cases[] = {{20000, 0.02f}, {100000, 0.1f}, {2000000, 0.5f}, {500000, 0.5f}};

	for (const auto &c : cases) {
		step(c.pause_us);
		task.updateInitialize();
		EXPECT_FLOAT_EQ(task._deltatime, c.dt) << c.pause_us;
	}
}

TEST(FlightTask, StateFollowsTheValidFlagsAndGoesWhenTheEstimateIsOld)
{
	ProbeTask task;
	vehicle_local_position_s p = at_rest(-3.f);
	p.x = 1.f;
	p.vz = -0.5f;
	p.heading = 0.7f;
	// Only the horizontal flag is dropped: x must turn NaN although a value was published, while
	// height, climb rate and heading still come through.
	p.xy_valid = false;
	publish(p);
	step();
	ASSERT_TRUE(task.updateInitialize());
	EXPECT_TRUE(std::isnan(task._position(0)));
	EXPECT_FLOAT_EQ(task._position(2), -3.f);
	EXPECT_FLOAT_EQ(task._velocity(2), -0.5f);
	EXPECT_FLOAT_EQ(task._yaw, 0.7f);
	EXPECT_FLOAT_EQ(task._dist_to_ground, 3.f) << "no distance sensor and no home: height above the origin";

	// Nothing is published before this step, so the same record ages past the timeout and even the
	// fields flagged valid must go.
	step(POSITION_TIMEOUT);
	task.updateInitialize();
	EXPECT_TRUE(std::isnan(task._position(2)));
	EXPECT_TRUE(std::isnan(task._velocity(2)));
	EXPECT_TRUE(std::isnan(task._yaw));
}

// With z pointing down, the vehicle at -5 and home at -1 are 4 m apart. The sensor's 2.5 m then
// wins although home is still valid.
TEST(FlightTask, GroundDistancePrefersTheSensorThenHome)
{
	ProbeTask task;
	home_position_s home{};
	home.timestamp = hrt_absolute_time();
	home.z = -1.f;
	home.valid_alt = true;
	tav_test::publish_record(ORB_ID(home_position), home);

	vehicle_local_position_s p = at_rest(-5.f);
	publish(p);
	step();
	task.updateInitialize();
	EXPECT_FLOAT_EQ(task._dist_to_ground, 4.f);

	p.dist_bottom = 2.5f;
	p.dist_bottom_valid = true;
	publish(p);
	step();
	task.updateInitialize();
	EXPECT_FLOAT_EQ(task._dist_to_ground, 2.5f);

	// The published home outlives this test on the shared board. Left valid, it would change the
	// ground distance in tests that expect height above the origin.
	home.valid_alt = false;
	tav_test::publish_record(ORB_ID(home_position), home);
}

TEST(FlightTask, ControllerFeedbackOnlyWhileFresh)
{
	ProbeTask task;
	vehicle_local_position_setpoint_s sp{};
	sp.timestamp = hrt_absolute_time();
	sp.vx = 1.f;
	sp.vy = 2.f;
	sp.vz = 3.f;
	tav_test::publish_record(ORB_ID(vehicle_local_position_setpoint), sp);
	publish(at_rest());
	step();
	task.updateInitialize();
	EXPECT_FLOAT_EQ(task._velocity_setpoint_feedback(2), 3.f);

	// The setpoint is not published again, so its timestamp falls behind and the feedback becomes
	// NaN instead of keeping the last value.
	step(POSITION_TIMEOUT);
	task.updateInitialize();
	EXPECT_TRUE(std::isnan(task._velocity_setpoint_feedback(0)));
}

TEST(FlightTask, EachEstimatorResetReachesItsHandlerOnce)
{
	ProbeTask task;
	vehicle_local_position_s p = at_rest();
	publish(p);
	task.updateInitialize();
	task.update();
	// Counters that have not changed must call no handler, so whatever is recorded later comes
	// from the increments below.
	ASSERT_TRUE(task.resets.empty());

	// Each delta has its own value, so a swapped handler or a changed order shows up in the list.
	p.xy_reset_counter = 1;
	p.delta_xy[0] = 1.f;
	p.vxy_reset_counter = 1;
	p.delta_vxy[0] = 2.f;
	p.z_reset_counter = 1;
	p.delta_z = 3.f;
	p.vz_reset_counter = 1;
	p.delta_vz = 4.f;
	p.heading_reset_counter = 1;
	p.delta_heading = 5.f;
	publish(p);
	step();
	task.updateInitialize();
	task.update();
	// The second update sees the same counters and must add nothing.
	task.update();
	EXPECT_EQ(task.resets, (std::vector<float> {1.f, 2.f, 3.f, 4.f, 5.f}));
	EXPECT_EQ(task.getResetCounters().heading, 1);
}

TEST(FlightTask, TakeoffDemandedByHeightAboveTheVehicleOrClimbSpeed)
{
	// Up is negative. Without a minimum height the position threshold lies between 0.15 and 0.25
	// m; with hagl_min at 0.5, a demand of 0.5 m is not enough but 0.6 m is. For speed it lies
	// between 0.2 and 0.4 m/s upward. A NaN demand never counts as a take-off.
	const struct {
		float hagl_min;
		float position_z;  // setpoint, vehicle at 0
		float velocity_z;
		bool takeoff;
	} cases[] = {
		{NAN, -0.15f, NAN, false},
		{NAN, -0.25f, NAN, true},
		{0.5f, -0.5f, NAN, false},
		{0.5f, -0.6f, NAN, true},
		{NAN, NAN, -0.2f, false},
		{NAN, NAN, -0.4f, true},
		{NAN, 0.5f, 0.5f, false},
	};

	for (const auto &c : cases) {
		ProbeTask task;
		vehicle_local_position_s p = at_rest();
		p.hagl_min = c.hagl_min;
		publish(p);
		step();
		task.updateInitialize();
		// Written after updateInitialize() and checked without update(), so the values under test
		// are exactly those of the table.
		task._position_setpoint(2) = c.position_z;
		task._velocity_setpoint(2) = c.velocity_z;
		EXPECT_EQ(task._checkTakeoff(), c.takeoff) << c.hagl_min << " " << c.position_z << " " << c.velocity_z;
	}
}

TEST(FlightTask, ReActivationHandsOnOnlyTheVerticalVelocityDemand)
{
	ProbeTask task;
	publish(at_rest());
	step();
	task.updateInitialize();
	task.activate(FlightTask::empty_trajectory_setpoint);
	// Position and horizontal velocity get real values, so the NaNs expected below prove that they
	// were dropped and not merely unset.
	task._position_setpoint(2) = -1.f;
	task._velocity_setpoint = matrix::Vector3f(1.f, 1.f, -0.8f);
	task.reActivate();
	EXPECT_TRUE(std::isnan(task.activated_from.position[2]));
	EXPECT_TRUE(std::isnan(task.activated_from.velocity[0]));
	EXPECT_FLOAT_EQ(task.activated_from.velocity[2], -0.8f);

	const trajectory_setpoint_s s = task.getTrajectorySetpoint();
	EXPECT_TRUE(std::isnan(s.position[2]) && std::isnan(s.velocity[2])) << "the base starts from no setpoint";
	// An exact match works because the simulated clock has not moved since the step above.
	EXPECT_EQ(s.timestamp, hrt_absolute_time());
	EXPECT_EQ(task.getGear().landing_gear, landing_gear_s::GEAR_KEEP);
}

} // namespace

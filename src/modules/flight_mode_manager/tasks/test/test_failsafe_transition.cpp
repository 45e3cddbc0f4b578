// The failsafe task over a table of what the estimate still gives, and the
// transition task easing the climb rate and choosing the gear.

#include "task_inputs.h"

#include <Failsafe/FlightTaskFailsafe.hpp>
#include <Transition/FlightTaskTransition.hpp>
#include <uORB/topics/vehicle_status.h>

#include <gtest/gtest.h>

namespace
{

using namespace task_test;

const float NaN = NAN;

bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(FlightTaskFailsafe, HoldsWhatTheEstimateStillGives)
{
	const struct {
		bool xy, vxy, z, vz;
		float px, vx, ax;  // horizontal setpoints (x axis)
		float pz, vz_sp, az;
	} cases[] = {
		// everything: hold position and height
		{true, true, true, true, 2.f, 0.f, 0.f, -4.f, 0.f, NaN},
		// no horizontal position: zero horizontal velocity
		{false, true, true, true, NaN, 0.f, NaN, -4.f, 0.f, NaN},
		// nothing horizontal: the activation's zero velocity and acceleration stay
		{false, false, true, true, NaN, 0.f, 0.f, -4.f, 0.f, NaN},
		// no height: descend at the landing speed
		{true, true, false, true, 2.f, 0.f, 0.f, NaN, 0.7f, NaN},
		// no vertical estimate at all: the gentle blind sink
		{true, true, false, false, 2.f, 0.f, 0.f, NaN, 0.f, FlightTaskFailsafe::BLIND_SINK_ACCELERATION},
	};

	for (const auto &c : cases) {
		vehicle_local_position_s p = at_rest(-4.f);
		p.x = 2.f;
		p.xy_valid = c.xy;
		p.v_xy_valid = c.vxy;
		p.z_valid = c.z;
		p.v_z_valid = c.vz;
		publish(p);
		step();

		FlightTaskFailsafe task;
		ASSERT_TRUE(task.updateInitialize());
		ASSERT_TRUE(task.activate(FlightTask::empty_trajectory_setpoint));
		ASSERT_TRUE(task.update());
		const trajectory_setpoint_s s = task.getTrajectorySetpoint();
		const float got[] = {s.position[0], s.velocity[0], s.acceleration[0], s.position[2], s.velocity[2], s.acceleration[2]};
		const float want[] = {c.px, c.vx, c.ax, c.pz, c.vz_sp, c.az};

		for (int i = 0; i < 6; i++) {
			EXPECT_TRUE(same(got[i], want[i])) << "case " << (&c - cases) << " value " << i << ": " << got[i] << " vs " << want[i];
		}

		EXPECT_FLOAT_EQ(s.yawspeed, 0.f);
	}
}

void publish_status(bool in_transition, bool to_fw)
{
	vehicle_status_s st{};
	st.timestamp = hrt_absolute_time();
	st.in_transition_mode = in_transition;
	st.in_transition_to_fw = to_fw;
	tav_test::publish_record(ORB_ID(vehicle_status), st);
}

TEST(FlightTaskTransition, EasesTheClimbRateToZeroWithATwoSecondTimeConstant)
{
	vehicle_local_position_s p = at_rest(-10.f);
	p.vz = -1.f;
	publish(p);
	publish_status(true, true);
	step(100000);  // the task's first cycle sees a long pause: dt at the 0.1 s cap

	FlightTaskTransition task;
	ASSERT_TRUE(task.updateInitialize());
	ASSERT_TRUE(task.activate(FlightTask::empty_trajectory_setpoint));
	EXPECT_EQ(task.getGear().landing_gear, landing_gear_s::GEAR_UP);

	// 2 s in 0.1 s steps: alpha = 0.1 / 2.1 per step, close to exp(-1) of the start.
	float vz = NaN;

	for (int i = 0; i < 20; i++) {
		publish(p);
		step(100000);
		ASSERT_TRUE(task.updateInitialize());
		ASSERT_TRUE(task.update());
		vz = task.getTrajectorySetpoint().velocity[2];
	}

	const float expected = -powf(1.f - 0.1f / 2.1f, 20.f);
	EXPECT_NEAR(vz, expected, 1e-5f);
	EXPECT_NEAR(vz, -expf(-1.f), 0.01f);

	const trajectory_setpoint_s s = task.getTrajectorySetpoint();
	EXPECT_TRUE(std::isnan(s.position[0]) && std::isnan(s.position[2]) && std::isnan(s.yaw));
	EXPECT_FLOAT_EQ(s.acceleration[0], 0.f) << "no cruise pitch on this system";
}

TEST(FlightTaskTransition, StartsFromTheLastSetpointAndLowersTheGearBackToHover)
{
	vehicle_local_position_s p = at_rest(-10.f);
	p.vz = -1.f;
	publish(p);
	publish_status(true, false);
	step();

	FlightTaskTransition task;
	task.updateInitialize();
	trajectory_setpoint_s last = FlightTask::empty_trajectory_setpoint;
	last.velocity[2] = 0.5f;
	task.activate(last);
	EXPECT_EQ(task.getGear().landing_gear, landing_gear_s::GEAR_DOWN);
	EXPECT_FLOAT_EQ(task.getTrajectorySetpoint().velocity[2], 0.5f);
}

} // namespace

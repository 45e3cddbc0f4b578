// The acceleration-based position mode: tilt and jerk limits, the steady
// speed per stick direction, braking to rest and the position lock.

#include <StickAccelerationXY.hpp>

#include <parameters/param.h>

#include <gtest/gtest.h>
#include <tav_test/module_command.h>

#include <cmath>

using matrix::Vector2f;
using matrix::Vector3f;

namespace
{

constexpr float DT = 0.02f;
// The vehicle never moves in these tests, so a position lock shows up as exactly this x and y.
const Vector3f POSITION(1.f, 2.f, -3.f);

// A failed ASSERT here leaves only this helper; the calling test runs on, marked as failed.
void set_param(const char *name, float v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

// The topic keeps its last record, so the limit also reaches objects constructed after this call,
// in later tests too.
void publish_tilt_limit(float radians)
{
	takeoff_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.takeoff_state = takeoff_status_s::TAKEOFF_STATE_FLIGHT;
	status.tilt_limit = radians;
	tav_test::publish_record(ORB_ID(takeoff_status), status);
}

// NaN at the start, so a component that getSetpoints leaves alone can be recognised.
struct Setpoints {
	Vector3f pos{NAN, NAN, NAN};
	Vector3f vel{NAN, NAN, NAN};
	Vector3f acc{NAN, NAN, NAN};
};

// With yaw 0 and no yaw setpoint the stick frame equals north/east, so stick x compares directly
// with setpoint x. NaN feedback stands for no controller velocity.
Setpoints step(StickAccelerationXY &stick, const Vector2f &sticks, const Vector2f &feedback = Vector2f(NAN, NAN))
{
	stick.generateSetpoints(sticks, 0.f, NAN, POSITION, feedback, DT);
	Setpoints s;
	stick.getSetpoints(s.pos, s.vel, s.acc);
	return s;
}

class StickAccelerationTest : public ::testing::Test
{
protected:
	// Parameters outlive a test, so each one starts from the defaults again.
	void SetUp() override { param_reset_all(); }
};

// Must stay the first test of the program that touches takeoff_status.
TEST_F(StickAccelerationTest, NoTakeoffStatusMeansNoHorizontalAcceleration)
{
	StickAccelerationXY stick(nullptr);

	for (int i = 0; i < 50; i++) {
		const Setpoints s = step(stick, Vector2f(1.f, 0.f));
		ASSERT_EQ(s.acc(0), 0.f) << i;
		ASSERT_EQ(s.acc(1), 0.f) << i;
		ASSERT_EQ(s.vel(0), 0.f) << i;
		EXPECT_FLOAT_EQ(s.pos(0), POSITION(0));
		EXPECT_FLOAT_EQ(s.pos(1), POSITION(1));
		EXPECT_TRUE(std::isnan(s.pos(2)));  // z is not written
	}
}

TEST_F(StickAccelerationTest, AccelerationIsJerkAndTiltLimited)
{
	set_param("MPC_JERK_MAX", 8.f);
	set_param("MPC_ACC_HOR", 3.f);
	const float tilts[] = {0.6109f, 0.05f};  // 35 degrees (above 2 x 3 m/s^2), and a tight one

	for (float tilt : tilts) {
		SCOPED_TRACE(tilt);
		publish_tilt_limit(tilt);
		StickAccelerationXY stick(nullptr);
		stick.updateParams();
		// Zero like a new object's acceleration, and carried across the stick inputs so that the
		// jumps between them are checked as well.
		Vector3f prev{};
		float peak = 0.f;
		const Vector2f sticks[] = {Vector2f(1.f, 0.f), Vector2f(-0.3f, 0.8f), Vector2f(0.f, 0.f)};

		for (const Vector2f &input : sticks) {
			for (int i = 0; i < 200; i++) {
				const Setpoints s = step(stick, input);
				const Vector2f change = Vector2f(s.acc(0) - prev(0), s.acc(1) - prev(1));
				// 8 m/s^3 x 0.02 s allows a change of 0.16 m/s^2 per step, over both axes
				// together; the factor leaves room for rounding.
				ASSERT_LE(change.norm(), 8.f * DT * 1.0001f) << i;
				ASSERT_LE(Vector2f(s.acc(0), s.acc(1)).norm(), std::tan(tilt) * 9.80665f * 1.0001f) << i;
				peak = std::max(peak, Vector2f(s.acc(0), s.acc(1)).norm());
				prev = s.acc;
			}
		}

		// At 0.6109 rad the tilt allows 6.87 m/s^2, so 6 counts and the peak must pass 5.4; at
		// 0.05 rad it allows 0.49 and the peak must pass 0.44.
		EXPECT_GT(peak, 0.9f * std::min(6.f, std::tan(tilt) * 9.80665f));  // the limits are reached
	}
}

TEST_F(StickAccelerationTest, SteadySpeedFollowsTheStickWithSideAndBackScaling)
{
	publish_tilt_limit(0.6109f);

	struct Case {
		const char *name;
		float back, side;
		Vector2f stick;
		Vector2f speed;
	};
	// The expected speed is the stick share times the maximum for its direction: backward at 5 of
	// 10 m/s gives -5, and a unit-length diagonal gives 10 / sqrt(2) = 7.07 on each axis.
	const Case cases[] = {
		{"forward", -1.f, -1.f, Vector2f(1.f, 0.f), Vector2f(10.f, 0.f)},
		{"backward, same speed", -1.f, -1.f, Vector2f(-1.f, 0.f), Vector2f(-10.f, 0.f)},
		{"backward halved", 5.f, -1.f, Vector2f(-1.f, 0.f), Vector2f(-5.f, 0.f)},
		{"forward not halved", 5.f, -1.f, Vector2f(1.f, 0.f), Vector2f(10.f, 0.f)},
		{"side at 2 m/s", -1.f, 2.f, Vector2f(0.f, -1.f), Vector2f(0.f, -2.f)},
		{"diagonal limited to unit length", -1.f, -1.f, Vector2f(1.f, 1.f), Vector2f(7.0710678f, 7.0710678f)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_param("MPC_VEL_MANUAL", 10.f);
		set_param("MPC_VEL_MAN_BACK", c.back);
		set_param("MPC_VEL_MAN_SIDE", c.side);
		StickAccelerationXY stick(nullptr);
		stick.updateParams();
		Setpoints s;

		// 60 s of constant stick, long enough for the drag to balance the commanded acceleration.
		for (int i = 0; i < 3000; i++) {
			s = step(stick, c.stick);
		}

		EXPECT_NEAR(s.vel(0), c.speed(0), 0.02f);
		EXPECT_NEAR(s.vel(1), c.speed(1), 0.02f);
		EXPECT_TRUE(std::isnan(s.pos(0)));  // moving: no position lock
	}
}

TEST_F(StickAccelerationTest, CentredSticksBrakeToZeroWithoutReversingThenLock)
{
	publish_tilt_limit(0.6109f);
	StickAccelerationXY stick(nullptr);
	stick.updateParams();

	// Builds up speed with opposite signs on x and y, so that a reversal on either axis shows as a
	// change of sign.
	for (int i = 0; i < 300; i++) {
		step(stick, Vector2f(0.6f, -0.4f));
	}

	Setpoints s = step(stick, Vector2f(0.f, 0.f));
	ASSERT_GT(s.vel(0), 1.f);
	ASSERT_LT(s.vel(1), -1.f);
	int steps = 0;
	Vector2f last(s.vel(0), s.vel(1));

	// A finite x marks the lock. The step bound turns a lock that never comes into a failure below
	// instead of an endless loop.
	while (!std::isfinite(s.pos(0)) && steps < 2000) {
		s = step(stick, Vector2f(0.f, 0.f));
		const Vector2f v(s.vel(0), s.vel(1));
		ASSERT_GE(v(0), 0.f) << steps;  // never reversed
		ASSERT_LE(v(1), 0.f) << steps;
		ASSERT_LE(v.norm(), last.norm() + 1e-4f) << steps;
		last = v;
		steps++;
	}

	ASSERT_LT(steps, 2000);
	EXPECT_LT(steps, 400);  // the boosted drag stops it within 8 s
	// The squared speed is compared, so the lock comes at about 0.00035 m/s or less.
	EXPECT_LE(Vector2f(s.vel(0), s.vel(1)).norm_squared(), FLT_EPSILON);
	EXPECT_FLOAT_EQ(s.pos(0), POSITION(0));
	EXPECT_FLOAT_EQ(s.pos(1), POSITION(1));

	// The remainder is snapped to zero rather than crept towards it.
	for (int i = 0; i < 5; i++) {
		s = step(stick, Vector2f(0.f, 0.f));
	}

	EXPECT_EQ(s.vel(0), 0.f);
	EXPECT_EQ(s.vel(1), 0.f);
	EXPECT_FLOAT_EQ(s.pos(0), POSITION(0));

	// A stick again: the lock is dropped and the velocity continues from the
	// controller's feedback.
	s = step(stick, Vector2f(1.f, 0.f), Vector2f(0.25f, -0.1f));
	EXPECT_TRUE(std::isnan(s.pos(0)));
	// Matches the feedback to float precision, so no acceleration may be added to it in this first
	// step.
	EXPECT_FLOAT_EQ(s.vel(0), 0.25f);
	EXPECT_FLOAT_EQ(s.vel(1), -0.1f);
}

TEST_F(StickAccelerationTest, ResetsTakeOnlyFiniteValues)
{
	StickAccelerationXY stick(nullptr);
	stick.resetVelocity(Vector2f(1.f, 2.f));
	// One NaN must reject the whole vector; taking the finite part would turn y into 5.
	stick.resetVelocity(Vector2f(NAN, 5.f));
	stick.resetPosition(Vector2f(7.f, 8.f));
	Vector3f pos{}, vel{}, acc{};
	stick.getSetpoints(pos, vel, acc);
	EXPECT_EQ(vel(0), 1.f);
	EXPECT_EQ(vel(1), 2.f);
	EXPECT_EQ(pos(0), 7.f);
	stick.resetPosition();
	stick.getSetpoints(pos, vel, acc);
	// Both were zero or finite before, so the NaN can only come from the reset without arguments.
	EXPECT_TRUE(std::isnan(pos(0)) && std::isnan(pos(1)));
}

} // namespace

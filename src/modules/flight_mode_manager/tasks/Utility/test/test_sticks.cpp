// Stick reading and shaping, the unit-length limit, the heading rotation,
// the yaw hold and the tilt demand.

#include <StickTiltXY.hpp>
#include <StickYaw.hpp>
#include <Sticks.hpp>

#include <parameters/param.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>

#include <cmath>

using matrix::Vector2f;

namespace
{

::testing::Environment *const g_env =
	::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("flight_task_utility"));

void set_param(const char *name, float v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

// Dead zone then expo, written out in double precision.
double shaped(double x, double e, double dz)
{
	const double d = std::fabs(x) > dz ? (x - std::copysign(dz, x)) / (1.0 - dz) : 0.0;
	return (1.0 - e) * d + e * d * d * d;
}

class SticksTest : public ::testing::Test
{
protected:
	void SetUp() override { param_reset_all(); }
};

TEST_F(SticksTest, ShapesEachAxisWithItsExpoAndTheDeadZone)
{
	set_param("MPC_XY_MAN_EXPO", 0.6f);
	set_param("MPC_Z_MAN_EXPO", 0.2f);
	set_param("MPC_YAW_EXPO", 0.9f);
	set_param("MPC_HOLD_DZ", 0.1f);
	Sticks sticks(nullptr);
	sticks.updateParams();

	struct Case {
		float pitch, roll, throttle, yaw;
	};
	const Case cases[] = {
		{0.f, 0.f, 0.f, 0.f},
		{0.05f, -0.09f, 0.1f, -0.1f},   // inside the dead zone: all zero
		{0.5f, -0.5f, 0.3f, 0.7f},
		{1.f, -1.f, -1.f, 1.f},         // full deflection stays full
		{1.5f, -2.f, 3.f, -4.f},        // beyond the range: limited
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.pitch << " " << c.roll << " " << c.throttle << " " << c.yaw);
		tav_test::publish_sticks(c.roll, c.pitch, c.yaw, c.throttle);
		ASSERT_TRUE(sticks.checkAndUpdateStickInputs());
		EXPECT_TRUE(sticks.isAvailable());
		EXPECT_FLOAT_EQ(sticks.getPosition()(0), c.pitch);
		EXPECT_FLOAT_EQ(sticks.getPosition()(1), c.roll);
		EXPECT_FLOAT_EQ(sticks.getPosition()(2), -c.throttle);  // positive is down
		EXPECT_FLOAT_EQ(sticks.getPosition()(3), c.yaw);
		auto clip = [](double v) { return std::max(-1.0, std::min(1.0, v)); };
		EXPECT_NEAR(sticks.getPositionExpo()(0), shaped(clip(c.pitch), 0.6, 0.1), 1e-6);
		EXPECT_NEAR(sticks.getPositionExpo()(1), shaped(clip(c.roll), 0.6, 0.1), 1e-6);
		EXPECT_NEAR(sticks.getPositionExpo()(2), shaped(clip(-c.throttle), 0.2, 0.1), 1e-6);
		EXPECT_NEAR(sticks.getYawExpo(), shaped(clip(c.yaw), 0.9, 0.1), 1e-6);
		EXPECT_FLOAT_EQ(sticks.getPitchRoll()(1), c.roll);
		EXPECT_FLOAT_EQ(sticks.getPitchRollExpo()(0), sticks.getPositionExpo()(0));
	}
}

TEST_F(SticksTest, InvalidOrLostInputReportsNothingAndZeroSticks)
{
	Sticks sticks(nullptr);

	// An invalid message.
	tav_test::publish_sticks(0.5f, 0.5f, 0.5f, 0.5f, false);
	EXPECT_FALSE(sticks.checkAndUpdateStickInputs());
	EXPECT_EQ(sticks.getPosition(), matrix::Vector4f());
	EXPECT_EQ(sticks.getPositionExpo(), matrix::Vector4f());

	// A valid message with a non-finite axis.
	tav_test::publish_sticks(NAN, 0.5f, 0.5f, 0.5f);
	EXPECT_FALSE(sticks.checkAndUpdateStickInputs());
	EXPECT_EQ(sticks.getPosition(), matrix::Vector4f());

	// Valid input, then the signal is lost without a new stick message.
	tav_test::publish_sticks(0.5f, 0.5f, 0.5f, 0.5f);
	EXPECT_TRUE(sticks.checkAndUpdateStickInputs());
	EXPECT_TRUE(sticks.checkAndUpdateStickInputs());  // no news: still available
	failsafe_flags_s lost{};
	lost.manual_control_signal_lost = true;
	tav_test::publish_record(ORB_ID(failsafe_flags), lost);
	EXPECT_FALSE(sticks.checkAndUpdateStickInputs());
	EXPECT_EQ(sticks.getPosition(), matrix::Vector4f());
	EXPECT_EQ(sticks.getPositionExpo(), matrix::Vector4f());
	tav_test::publish_record(ORB_ID(failsafe_flags), failsafe_flags_s{});
}

TEST(StickGeometry, UnitLengthLimitAndHeadingRotation)
{
	Vector2f v(1.f, 1.f);
	Sticks::limitStickUnitLengthXY(v);
	EXPECT_FLOAT_EQ(v(0), M_SQRT1_2);
	EXPECT_FLOAT_EQ(v(1), M_SQRT1_2);

	Vector2f inside(0.3f, -0.4f);
	Sticks::limitStickUnitLengthXY(inside);
	EXPECT_EQ(inside, Vector2f(0.3f, -0.4f));

	struct Case {
		float yaw, yaw_setpoint, x, y;
	};
	// Forward stick (1, 0) in the heading frame, rotated to north/east.
	const Case cases[] = {
		{0.f, NAN, 1.f, 0.f},
		{M_PI_2, NAN, 0.f, 1.f},       // facing east
		{M_PI_2, M_PI, -1.f, 0.f},     // a finite yaw setpoint wins
		{-M_PI_2, NAN, 0.f, -1.f},
	};

	for (const Case &c : cases) {
		Vector2f f(1.f, 0.f);
		Sticks::rotateIntoHeadingFrameXY(f, c.yaw, c.yaw_setpoint);
		EXPECT_NEAR(f(0), c.x, 1e-6) << c.yaw << " " << c.yaw_setpoint;
		EXPECT_NEAR(f(1), c.y, 1e-6) << c.yaw << " " << c.yaw_setpoint;
	}
}

TEST_F(SticksTest, YawStickReleasedHoldsTheHeadingWhereTheRateReachedZero)
{
	set_param("MPC_MAN_Y_MAX", 150.f);
	set_param("MPC_MAN_Y_TAU", 0.08f);
	StickYaw stick_yaw(nullptr);
	stick_yaw.updateParams();
	const float dt = 0.02f;
	const double alpha = dt / (dt + 0.08);
	double reference = 0.0;
	float yawspeed = 0.f;
	float yaw_sp = NAN;
	float yaw = 0.3f;

	for (int i = 0; i < 20; i++) {
		stick_yaw.generateYawSetpoint(yawspeed, yaw_sp, 1.f, yaw, true, dt);
		reference = alpha * (150.0 * M_PI / 180.0) + (1.0 - alpha) * reference;
		EXPECT_NEAR(yawspeed, reference, 1e-4) << i;
		EXPECT_TRUE(std::isnan(yaw_sp)) << i;
		yaw += yawspeed * dt;
	}

	// Released: the rate decays; the heading locks when it is zero.
	int steps = 0;
	float yaw_in = yaw;

	while (std::isnan(yaw_sp) && steps < 1000) {
		yaw_in = yaw;
		stick_yaw.generateYawSetpoint(yawspeed, yaw_sp, 0.f, yaw_in, true, dt);
		yaw += yawspeed * dt;
		steps++;
	}

	ASSERT_LT(steps, 1000);
	EXPECT_GT(steps, 10);  // the filtered rate takes a while to reach zero
	EXPECT_LE(std::fabs(yawspeed), FLT_EPSILON);
	const float locked = yaw_sp;
	EXPECT_EQ(locked, yaw_in);  // the yaw passed in that cycle

	// Held while the yaw drifts; dropped when the heading is not usable.
	stick_yaw.generateYawSetpoint(yawspeed, yaw_sp, 0.f, yaw + 0.5f, true, dt);
	EXPECT_FLOAT_EQ(yaw_sp, locked);
	stick_yaw.generateYawSetpoint(yawspeed, yaw_sp, 0.f, yaw, false, dt);
	EXPECT_TRUE(std::isnan(yaw_sp));
}

TEST_F(SticksTest, TiltDemandIsTheAccelerationOfTheMaximumTilt)
{
	set_param("MPC_MAN_TILT_MAX", 35.f);
	set_param("MC_MAN_TILT_TAU", 0.f);
	StickTiltXY tilt(nullptr);
	tilt.updateParams();
	const double full = std::tan(35.0 * M_PI / 180.0) * 9.80665;

	// Facing east, full forward stick: all of it to the east.
	Vector2f acc = tilt.generateAccelerationSetpoints(Vector2f(1.f, 0.f), 0.01f, M_PI_2, NAN);
	EXPECT_NEAR(acc(0), 0.0, 1e-5);
	EXPECT_NEAR(acc(1), full, 1e-5);

	// A diagonal stick is limited to the full tilt, not beyond it.
	acc = tilt.generateAccelerationSetpoints(Vector2f(1.f, 1.f), 0.01f, 0.f, NAN);
	EXPECT_NEAR(acc.norm(), full, 1e-4);
	EXPECT_NEAR(acc(0), acc(1), 1e-6);
}

} // namespace

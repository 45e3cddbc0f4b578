// The jerk-limited stick velocities: the position lock at rest and the
// restart from the controller's velocity and the measured position.

#include <ManualVelocitySmoothingXY.hpp>
#include <ManualVelocitySmoothingZ.hpp>

#include <gtest/gtest.h>

#include <cmath>

using matrix::Vector2f;

namespace
{

constexpr float DT = 0.02f;

TEST(ManualVelocitySmoothingZ, LocksAtRestAndRestartsFromFeedbackAndEstimate)
{
	ManualVelocitySmoothingZ z;
	z.setMaxJerk(4.f);
	z.setMaxAccelUp(2.f);
	z.setMaxAccelDown(1.f);
	z.setMaxVelUp(3.f);
	z.setMaxVelDown(1.f);
	z.reset(0.f, 0.f, -10.f);

	// Climbing on the up limits.
	for (int i = 0; i < 200; i++) {
		z.setCurrentPositionEstimate(z.getCurrentPosition());
		z.update(DT, -3.f);
		ASSERT_GE(z.getCurrentAcceleration(), -2.f * 1.0001f) << i;
		ASSERT_FALSE(z.isPositionLocked()) << i;
		ASSERT_TRUE(std::isnan(z.getCurrentPositionLocked())) << i;
	}

	EXPECT_NEAR(z.getCurrentVelocity(), -3.f, 1e-3f);

	// Stick released: no lock until |v| < 0.1 and |a| < 0.2.
	int steps = 0;

	while (!z.isPositionLocked() && steps < 500) {
		z.setCurrentPositionEstimate(z.getCurrentPosition());
		z.update(DT, 0.f);
		steps++;

		if (!z.isPositionLocked()) {
			ASSERT_FALSE(std::fabs(z.getCurrentVelocity()) < 0.1f && std::fabs(z.getCurrentAcceleration()) < 0.2f);
		}
	}

	ASSERT_TRUE(z.isPositionLocked());
	EXPECT_LT(std::fabs(z.getCurrentVelocity()), 0.1f);
	EXPECT_LT(std::fabs(z.getCurrentAcceleration()), 0.2f);
	EXPECT_FLOAT_EQ(z.getCurrentPositionLocked(), z.getCurrentPosition());

	// Moving the stick again (down now): the profile starts from the
	// controller's velocity and the measured altitude.
	z.setVelSpFeedback(0.4f);
	z.setCurrentPositionEstimate(-12.5f);
	z.update(DT, 1.f);
	EXPECT_FALSE(z.isPositionLocked());
	EXPECT_TRUE(std::isnan(z.getCurrentPositionLocked()));
	EXPECT_FLOAT_EQ(z.getCurrentVelocity(), 0.4f);
	z.update(DT, 1.f);
	EXPECT_NEAR(z.getCurrentPosition(), -12.5f + 0.4f * DT, 1e-3f);
	EXPECT_GT(z.getCurrentVelocity(), 0.4f);
}

TEST(ManualVelocitySmoothingXY, AxesFinishTogetherAndLockAtRest)
{
	ManualVelocitySmoothingXY xy;
	xy.setMaxJerk(5.f);
	xy.setMaxAccel(3.f);
	xy.setMaxVel(6.f);
	xy.reset(Vector2f(), Vector2f(), Vector2f(1.f, 2.f));

	// A diagonal step: both axes reach their targets at the same time.
	const Vector2f target(4.f, 1.f);
	int arrival[2] = {-1, -1};

	for (int i = 0; i < 300; i++) {
		xy.setCurrentPositionEstimate(xy.getCurrentPosition());
		xy.update(DT, target);

		for (int axis = 0; axis < 2; axis++) {
			if (arrival[axis] < 0 && std::fabs(xy.getCurrentVelocity()(axis) - target(axis)) < 1e-3f) {
				arrival[axis] = i;
			}
		}
	}

	ASSERT_GT(arrival[0], 50);  // 4 m/s take more than a second
	EXPECT_NEAR(arrival[1], arrival[0], 2);

	EXPECT_NEAR(xy.getCurrentVelocity()(0), 4.f, 1e-3f);
	EXPECT_NEAR(xy.getCurrentVelocity()(1), 1.f, 1e-3f);

	for (int i = 0; i < 300 && !xy.isPositionLocked(); i++) {
		xy.setCurrentPositionEstimate(xy.getCurrentPosition());
		xy.update(DT, Vector2f());
	}

	ASSERT_TRUE(xy.isPositionLocked());
	EXPECT_EQ(xy.getCurrentPositionLocked(), xy.getCurrentPosition());
}

} // namespace

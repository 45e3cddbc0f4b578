// Speed limits from distance and corners, and the three-axis trajectory to
// a waypoint followed by a vehicle that tracks it.

#include <PositionSmoothing.hpp>
#include <TrajectoryConstraints.hpp>

#include <gtest/gtest.h>

#include <cmath>

using matrix::Vector3f;

namespace
{

TEST(TrajectoryConstraints, SpeedFromDistanceAndCornerSpeed)
{
	using namespace math::trajectory;
	EXPECT_FLOAT_EQ(computeMaxSpeedFromDistance(8.f, 3.f, 0.f, 1.5f), 1.5f);
	EXPECT_FLOAT_EQ(computeMaxSpeedFromDistance(8.f, 3.f, 0.f, 0.f), 0.f);

	// A long brake is acceleration-limited: v^2 ~ 2 a d for large d.
	const float v = computeMaxSpeedFromDistance(8.f, 3.f, 100.f, 0.f);
	EXPECT_NEAR(v, 0.5f * (-4.5f + std::sqrt(4.5f * 4.5f + 4.f * 600.f)), 1e-3f);

	const VehicleDynamicLimits limits{1.f, 2.f, 3.f, 1000.f, 10.f, 0.5f};
	struct Case {
		const char *name;
		Vector3f next;
		float speed;
	};
	// From (0, 0) to the target (20, 0); the vehicle leaves toward next.
	const Case cases[] = {
		{"90-degree corner", Vector3f(20.f, 10.f, 0.f), std::sqrt(3.f)},
		{"straight on: cruise", Vector3f(40.f, 0.f, 0.f), 10.f},
		{"turning back", Vector3f(0.f, 0.f, 0.f), 0.f},
		{"next inside the acceptance radius", Vector3f(21.f, 0.f, 0.f), 0.f},
		{"next at another altitude", Vector3f(20.f, 10.f, -5.f), 0.f},
	};

	for (const Case &c : cases) {
		// Half a metre before the target: the speed from which the vehicle
		// still slows to the corner speed there.
		const float start = computeStartXYSpeedFromWaypoints(Vector3f(19.5f, 0.f, 0.f), Vector3f(20.f, 0.f, 0.f),
				    c.next, 100.f, limits);
		EXPECT_NEAR(start, std::min(10.f, computeMaxSpeedFromDistance(1000.f, 3.f, 0.5f, c.speed)), 1e-4f) << c.name;
	}

	// The corner speed itself, passed on as the exit limit, caps the result.
	EXPECT_NEAR(computeStartXYSpeedFromWaypoints(Vector3f(0.f, 0.f, 0.f), Vector3f(20.f, 0.f, 0.f),
			Vector3f(20.f, 10.f, 0.f), 1.f, limits), std::min(10.f, computeMaxSpeedFromDistance(1000.f, 3.f, 20.f, 1.f)),
		    1e-4f);
}

TEST(TrajectoryConstraints, ClampToXYNorm)
{
	Vector3f big(6.f, 8.f, 3.f);
	math::trajectory::clampToXYNorm(big, 5.f, 0.5f);
	EXPECT_NEAR(big(0), 3.f, 1e-5f);
	EXPECT_NEAR(big(1), 4.f, 1e-5f);
	EXPECT_NEAR(big(2), 1.5f, 1e-5f);  // the whole vector scaled

	Vector3f small(0.3f, 0.f, 2.f);
	math::trajectory::clampToXYNorm(small, 0.1f, 0.5f);
	EXPECT_NEAR(small(0), 0.1f, 1e-6f);
	EXPECT_EQ(small(2), 2.f);  // near the target only the horizontal part
}

TEST(PositionSmoothing, TrackedTrajectoryReachesTheWaypointWithinTheLimits)
{
	struct Case {
		Vector3f target;
	};
	const Case cases[] = {{Vector3f(20.f, 10.f, -5.f)}, {Vector3f(-3.f, 0.5f, 0.f)}, {Vector3f(0.f, 0.f, -8.f)}};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.target(0) << " " << c.target(1) << " " << c.target(2));
		PositionSmoothing smoothing;
		smoothing.setMaxJerkXY(8.f);
		smoothing.setMaxJerkZ(4.f);
		smoothing.setMaxAccelerationXY(3.f);
		smoothing.setMaxAccelerationZ(2.f);
		smoothing.setMaxVelocityXY(8.f);
		smoothing.setMaxVelocityZ(2.f);
		smoothing.setCruiseSpeed(5.f);
		smoothing.setHorizontalTrajectoryGain(0.5f);
		smoothing.setTargetAcceptanceRadius(1.f);
		smoothing.setVerticalAcceptanceRadius(0.5f);
		smoothing.setMaxAllowedHorizontalError(2.f);
		smoothing.reset(Vector3f(), Vector3f(), Vector3f());

		const Vector3f waypoints[3] = {Vector3f(), c.target, c.target};
		PositionSmoothing::PositionSmoothingSetpoints out{};
		Vector3f position{};
		const float dt = 0.02f;

		for (int i = 0; i < 3000; i++) {
			smoothing.generateSetpoints(position, waypoints, true, Vector3f(NAN, NAN, NAN), dt, false, out);
			ASSERT_TRUE(out.position.isAllFinite()) << i;
			// The cruise speed; the per-axis targets turn with the direction to the
			// waypoint, so a re-planned axis may pass its new target slightly.
			ASSERT_LE(std::hypot(out.velocity(0), out.velocity(1)), 5.f * 1.01f) << i;
			ASSERT_LE(std::fabs(out.velocity(2)), 2.f * 1.001f) << i;
			ASSERT_LE(std::fabs(out.acceleration(0)), 3.f * 1.001f) << i;
			ASSERT_LE(std::fabs(out.acceleration(1)), 3.f * 1.001f) << i;
			ASSERT_LE(std::fabs(out.acceleration(2)), 2.f * 1.001f) << i;
			ASSERT_LE(std::fabs(out.jerk(0)), 8.f * 1.001f) << i;
			ASSERT_LE(std::fabs(out.jerk(2)), 4.f * 1.001f) << i;
			position = out.position;  // a vehicle that tracks perfectly
		}

		EXPECT_NEAR(out.position(0), c.target(0), 0.02f);
		EXPECT_NEAR(out.position(1), c.target(1), 0.02f);
		EXPECT_NEAR(out.position(2), c.target(2), 0.02f);
		EXPECT_NEAR(out.velocity.norm(), 0.f, 0.02f);
	}
}

TEST(PositionSmoothing, ForcedValuesTakeOnlyFiniteComponentsAndZeroVelocityStops)
{
	PositionSmoothing smoothing;
	smoothing.reset(Vector3f(), Vector3f(1.f, 2.f, 3.f), Vector3f(4.f, 5.f, 6.f));
	smoothing.forceSetPosition(Vector3f(NAN, 7.f, NAN));
	smoothing.forceSetVelocity(Vector3f(0.5f, NAN, NAN));
	EXPECT_EQ(smoothing.getCurrentPosition(), Vector3f(4.f, 7.f, 6.f));
	EXPECT_EQ(smoothing.getCurrentVelocity(), Vector3f(0.5f, 2.f, 3.f));

	// The forced values are the start of the next step, too.
	const Vector3f waypoints[3] = {Vector3f(), Vector3f(100.f, 0.f, 0.f), Vector3f(100.f, 0.f, 0.f)};
	PositionSmoothing::PositionSmoothingSetpoints out{};
	smoothing.generateSetpoints(Vector3f(4.f, 7.f, 6.f), waypoints, true, Vector3f(NAN, NAN, NAN), 0.f, true, out);
	EXPECT_EQ(out.position, Vector3f(4.f, 7.f, 6.f));
	EXPECT_EQ(out.unsmoothed_velocity, Vector3f());
}

} // namespace

// The helpers against expectations worked out by hand: the speed limit that
// keeps the priority part, tilt limiting, thrust direction to attitude, and
// NaN-aware addition.

#include <ControlMath.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using matrix::Dcmf;
using matrix::Quatf;
using matrix::Vector2f;
using matrix::Vector3f;

constexpr double DEG = M_PI / 180.;

TEST(ControlMath, ConstrainXYKeepsThePriorityPart)
{
	struct Case {
		const char *name;
		Vector2f a, b;
		float max;
		Vector2f expected;
	};
	const Case cases[] = {
		{"the sum fits", {1.f, 0.f}, {0.f, 2.f}, 4.f, {1.f, 2.f}},
		{"a fits, b fills the rest of the circle: 9 + s^2 = 16", {3.f, 0.f}, {0.f, 4.f}, 4.f, {3.f, sqrtf(7.f)}},
		{"a alone is too long", {6.f, 8.f}, {1.f, 0.f}, 5.f, {3.f, 4.f}},
		{"b along a", {1.f, 1.f}, {1.f, 1.f}, 2.f, {sqrtf(2.f), sqrtf(2.f)}},
		{"no a", {0.f, 0.f}, {0.f, -7.f}, 2.f, {0.f, -2.f}},
		// Expected NaN: a plus the part of b that reaches the circle.
		{"b against a: a stays and b is cut", {2.f, 0.f}, {-9.f, 3.f}, 2.5f, {NAN, NAN}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const Vector2f r = ControlMath::constrainXY(c.a, c.b, c.max);

		if (std::isnan(c.expected(0))) {
			const Vector2f added = r - c.a;
			EXPECT_NEAR(r.norm(), c.max, 1e-5);
			EXPECT_NEAR(added(0) * c.b(1) - added(1) * c.b(0), 0., 1e-5);
			EXPECT_GT(added.dot(c.b), 0.f);

		} else {
			EXPECT_NEAR(r(0), c.expected(0), 1e-5);
			EXPECT_NEAR(r(1), c.expected(1), 1e-5);
		}
	}
}

TEST(ControlMath, LimitTiltTurnsTowardTheVerticalOnly)
{
	struct Case {
		const char *name;
		Vector3f body;
		double limit_deg, expected_deg;
	};
	const Case cases[] = {
		{"inside the limit: unchanged", Vector3f(std::sin(20 * DEG), 0.f, std::cos(20 * DEG)), 45., 20.},
		{"beyond: exactly the limit", Vector3f(-std::sin(70 * DEG) * 0.6f, std::sin(70 * DEG) * 0.8f, std::cos(70 * DEG)), 45., 45.},
		{"upside down", Vector3f(0.f, 0.f, -1.f), 30., 30.},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Vector3f body = c.body;
		ControlMath::limitTilt(body, Vector3f(0.f, 0.f, 1.f), static_cast<float>(c.limit_deg * DEG));
		EXPECT_NEAR(body.norm(), 1., 1e-6);
		EXPECT_NEAR(std::acos(body(2)), c.expected_deg * DEG, 1e-4);

		// Same heading of the tilt as before (where there was one).
		if (c.body.xy().norm() > 0.f) {
			EXPECT_NEAR(std::atan2(body(1), body(0)), std::atan2(c.body(1), c.body(0)), 1e-5);
		}
	}
}

TEST(ControlMath, ThrustToAttitudePointsTheBodyAxisAgainstTheThrust)
{
	struct Case {
		const char *name;
		Vector3f thrust;
		float yaw;
	};
	const Case cases[] = {
		{"hover facing east", {0.f, 0.f, -0.5f}, static_cast<float>(M_PI / 2)},
		{"tilted forward-left, heading 30 deg", {0.2f, -0.1f, -0.6f}, static_cast<float>(30 * DEG)},
		{"zero thrust: level", {0.f, 0.f, 0.f}, 0.4f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vehicle_attitude_setpoint_s sp{};
		ControlMath::thrustToAttitude(c.thrust, c.yaw, sp);
		const Dcmf R{Quatf(sp.q_d)};
		const Vector3f z_expected = (c.thrust.norm() > 0.f) ? Vector3f(-c.thrust.normalized()) : Vector3f(0.f, 0.f, 1.f);

		for (int i = 0; i < 3; i++) {
			EXPECT_NEAR(R(i, 2), z_expected(i), 1e-5);
		}

		// The body x axis lies in the vertical plane of the heading.
		EXPECT_NEAR(-std::sin(c.yaw) * R(0, 0) + std::cos(c.yaw) * R(1, 0), 0., 1e-5);
		EXPECT_GT(std::cos(c.yaw) * R(0, 0) + std::sin(c.yaw) * R(1, 0), 0.f);
		EXPECT_NEAR(sp.thrust_body[2], -c.thrust.norm(), 1e-6);
		EXPECT_FLOAT_EQ(sp.thrust_body[0], 0.f);
		EXPECT_NEAR(sp.yaw_body, c.yaw, 1e-5);
	}

	// Upside down the nose still points along the heading.
	vehicle_attitude_setpoint_s sp{};
	ControlMath::bodyzToAttitude(Vector3f(0.f, 0.1f, -1.f), 0.f, sp);
	const Dcmf R{Quatf(sp.q_d)};
	EXPECT_GT(R(0, 0), 0.9f);
}

TEST(ControlMath, NaNEntriesAreNotCommanded)
{
	const float nan = NAN;
	Vector3f sp(1.f, nan, nan);
	ControlMath::addIfNotNanVector3f(sp, Vector3f(2.f, 3.f, nan));
	EXPECT_FLOAT_EQ(sp(0), 3.f);  // both given: added
	EXPECT_FLOAT_EQ(sp(1), 3.f);  // no setpoint: takes the addition
	EXPECT_TRUE(std::isnan(sp(2)));  // nothing to add to nothing

	Vector3f keep(4.f, 5.f, 6.f);
	ControlMath::addIfNotNanVector3f(keep, Vector3f(nan, INFINITY, 1.f));
	EXPECT_FLOAT_EQ(keep(0), 4.f);
	EXPECT_FLOAT_EQ(keep(1), 5.f);
	EXPECT_FLOAT_EQ(keep(2), 7.f);

	Vector3f v(nan, -INFINITY, 2.f);
	ControlMath::setZeroIfNanVector3f(v);
	EXPECT_FLOAT_EQ(v(0), 0.f);
	EXPECT_FLOAT_EQ(v(1), 0.f);
	EXPECT_FLOAT_EQ(v(2), 2.f);
}

} // namespace

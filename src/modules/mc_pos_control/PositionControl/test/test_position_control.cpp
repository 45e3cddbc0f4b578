// The position control law with the default gains and limits. Expected
// values come from the control law's definition worked out separately: the
// position error times the P gain is the velocity, the velocity error times
// the P gain the acceleration, and an unsaturated acceleration (ax, ay, az)
// gives a thrust along (ax, ay, -g) whose vertical part is h (az - g) / g.

#include "default_control.h"

#include <PositionControl.hpp>

#include <matrix/math.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using matrix::Dcmf;
using matrix::Quatf;
using matrix::Vector3f;

constexpr double G = 9.80665;
constexpr double DEG = M_PI / 180.;
constexpr float DT = 0.02f;
constexpr float HOVER = 0.5f;  // as the defaults set it
const float NaN = NAN;

Vector3f expected_thrust(const Vector3f &acc, double hover)
{
	const double k = hover * (G - acc(2)) / (G * G);
	return Vector3f(static_cast<float>(acc(0) * k), static_cast<float>(acc(1) * k), static_cast<float>(-G * k));
}

void expect_vector(const float *actual, const Vector3f &expected, double tolerance)
{
	for (int i = 0; i < 3; i++) {
		if (std::isnan(expected(i))) {
			EXPECT_TRUE(std::isnan(actual[i])) << "entry " << i;

		} else {
			EXPECT_NEAR(actual[i], expected(i), tolerance) << "entry " << i;
		}
	}
}

class PositionControlTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_default_gains_and_limits(control);
		state(Vector3f(), Vector3f(), Vector3f());
	}

	void state(const Vector3f &pos, const Vector3f &vel, const Vector3f &acc, float yaw = 0.f)
	{
		control.setState({pos, vel, acc, yaw});
	}

	void setpoint(const Vector3f &pos, const Vector3f &vel, const Vector3f &acc, float yaw = NAN)
	{
		trajectory_setpoint_s sp = PositionControl::empty_trajectory_setpoint;
		pos.copyTo(sp.position);
		vel.copyTo(sp.velocity);
		acc.copyTo(sp.acceleration);
		sp.yaw = yaw;
		control.setInputSetpoint(sp);
	}

	vehicle_local_position_setpoint_s output() const
	{
		vehicle_local_position_setpoint_s sp{};
		control.getLocalPositionSetpoint(sp);
		return sp;
	}

	PositionControl control;
};

TEST_F(PositionControlTest, PositionErrorGivesTheVelocityAndAccelerationTheGainsImply)
{
	state(Vector3f(0.f, 0.f, -10.f), Vector3f(), Vector3f(), 0.3f);
	setpoint(Vector3f(1.f, -2.f, -10.5f), Vector3f(NaN, NaN, NaN), Vector3f(NaN, NaN, NaN));
	ASSERT_TRUE(control.update(DT));

	vehicle_local_position_setpoint_s sp = output();
	EXPECT_NEAR(sp.vx, 0.95, 1e-6);
	EXPECT_NEAR(sp.vy, -1.9, 1e-6);
	EXPECT_NEAR(sp.vz, -0.5, 1e-6);
	const Vector3f acc(1.8f * 0.95f, 1.8f * -1.9f, 4.f * -0.5f);
	expect_vector(sp.acceleration, acc, 1e-5);
	expect_vector(sp.thrust, expected_thrust(acc, HOVER), 1e-5);
	// No yaw setpoint: the heading is kept.
	EXPECT_FLOAT_EQ(sp.yaw, 0.3f);
	EXPECT_FLOAT_EQ(sp.yawspeed, 0.f);

	// The integrator took one step of the velocity error times its gain.
	float integral[3];
	control.getVelocityIntegral().copyTo(integral);
	expect_vector(integral, Vector3f(0.95f * 0.4f * DT, -1.9f * 0.4f * DT, -0.5f * 2.f * DT), 1e-6);

	// Moving already, and accelerating: the D term acts on the acceleration estimate.
	state(Vector3f(0.f, 0.f, -10.f), Vector3f(0.5f, 0.f, 0.f), Vector3f(1.f, 0.f, 0.f), 0.3f);
	setpoint(Vector3f(1.f, -2.f, -10.5f), Vector3f(NaN, NaN, NaN), Vector3f(NaN, NaN, NaN));
	ASSERT_TRUE(control.update(DT));
	sp = output();
	EXPECT_NEAR(sp.acceleration[0], 1.8 * (0.95 - 0.5) + 0.95 * 0.4 * DT - 0.2 * 1., 1e-5);

	vehicle_attitude_setpoint_s att{};
	control.getAttitudeSetpoint(att);
	EXPECT_NEAR(att.thrust_body[2], -Vector3f(sp.thrust).norm(), 1e-6);
	EXPECT_NEAR(att.yaw_body, 0.3, 1e-5);
}

TEST_F(PositionControlTest, AtTheSetpointTheThrustIsTheHoverThrustAndLevel)
{
	state(Vector3f(3.f, 4.f, -5.f), Vector3f(), Vector3f(), -1.f);
	setpoint(Vector3f(3.f, 4.f, -5.f), Vector3f(NaN, NaN, NaN), Vector3f(NaN, NaN, NaN), 1.2f);
	ASSERT_TRUE(control.update(DT));
	expect_vector(output().thrust, Vector3f(0.f, 0.f, -HOVER), 1e-6);

	vehicle_attitude_setpoint_s att{};
	control.getAttitudeSetpoint(att);
	EXPECT_NEAR(att.roll_body, 0., 1e-6);
	EXPECT_NEAR(att.pitch_body, 0., 1e-6);
	EXPECT_NEAR(att.yaw_body, 1.2, 1e-6);
	EXPECT_NEAR(att.thrust_body[2], -HOVER, 1e-6);
}

TEST_F(PositionControlTest, SpeedLimitsWithThePositionCorrectionFirst)
{
	struct Case {
		const char *name;
		Vector3f pos_error;
		Vector3f vel_feed_forward;
		float limit_xy;
		Vector3f expected;
	};
	const Case cases[] = {
		{"far north", {100.f, 0.f, 0.f}, {NaN, NaN, NaN}, 12.f, {12.f, 0.f, 0.f}},
		{"far north-east: the direction stays", {60.f, 80.f, 0.f}, {NaN, NaN, NaN}, 12.f, {7.2f, 9.6f, 0.f}},
		{"far below: the climb limit", {0.f, 0.f, -100.f}, {NaN, NaN, NaN}, 12.f, {0.f, 0.f, -3.f}},
		{"far above: the descent limit", {0.f, 0.f, 100.f}, {NaN, NaN, NaN}, 12.f, {0.f, 0.f, 1.5f}},
		{"correction 3 north, feed-forward 4 east, limit 4", {3.f / 0.95f, 0.f, 0.f}, {0.f, 4.f, 0.f}, 4.f,
			{3.f, sqrtf(7.f), 0.f}},
		{"feed-forward alone is cut", {0.f, 0.f, 0.f}, {0.f, 15.f, -5.f}, 12.f, {0.f, 12.f, -3.f}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		control.setVelocityLimits(c.limit_xy, 3.f, 1.5f);
		setpoint(c.pos_error, c.vel_feed_forward, Vector3f(NaN, NaN, NaN));
		ASSERT_TRUE(control.update(DT));
		const vehicle_local_position_setpoint_s sp = output();
		const float v[3] = {sp.vx, sp.vy, sp.vz};
		expect_vector(v, c.expected, 1e-4);
		control.resetIntegral();
	}
}

TEST_F(PositionControlTest, SaturatingDemandsStayWithinTiltThrustAndMargin)
{
	const float tilt_limit = static_cast<float>(45. * DEG);
	// The part of an unsaturated thrust that a full climb leaves horizontal.
	const float small_xy = expected_thrust(Vector3f(0.5f, 0.f, -30.f), HOVER)(0);

	struct Case {
		const char *name;
		Vector3f acc;
		float thr_min, thr_max;
		Vector3f expected;
	};
	const Case cases[] = {
		// Tilt limited to 45 deg: the horizontal thrust is h tan(45).
		{"north beyond the tilt limit", {20.f, 0.f, 0.f}, 0.12f, 1.f, {0.5f, 0.f, -0.5f}},
		{"north-west beyond the tilt limit", {-15.f, 15.f, 0.f}, 0.12f, 1.f, {-0.5f / sqrtf(2.f), 0.5f / sqrtf(2.f), -0.5f}},
		{"full climb: the maximum", {0.f, 0.f, -30.f}, 0.12f, 1.f, {0.f, 0.f, -1.f}},
		{"fast descent: the minimum", {0.f, 0.f, 30.f}, 0.12f, 1.f, {0.f, 0.f, -0.12f}},
		{"idle with no minimum: the smallest thrust that gives a direction", {0.f, 0.f, 100.f}, 0.f, 1.f,
			{0.f, 0.f, -0.001f}},
		// Vertical saturated: the margin 0.3 stays horizontal, z takes the rest.
		{"full climb and north", {5.f, 0.f, -30.f}, 0.12f, 1.f, {0.3f, 0.f, -sqrtf(1.f - 0.09f)}},
		{"full climb and north beyond the tilt", {20.f, 0.f, -30.f}, 0.12f, 1.f, {0.3f, 0.f, -sqrtf(1.f - 0.09f)}},
		{"full climb and north, maximum 0.8", {5.f, 0.f, -30.f}, 0.12f, 0.8f, {0.3f, 0.f, -sqrtf(0.64f - 0.09f)}},
		{"full climb and a little north: all of it", {0.5f, 0.f, -30.f}, 0.12f, 1.f,
			{small_xy, 0.f, -sqrtf(1.f - small_xy * small_xy)}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		control.setThrustLimits(c.thr_min, c.thr_max);
		setpoint(Vector3f(NaN, NaN, NaN), Vector3f(NaN, NaN, NaN), c.acc);
		ASSERT_TRUE(control.update(DT));
		const vehicle_local_position_setpoint_s sp = output();
		expect_vector(sp.thrust, c.expected, 1e-5);

		const Vector3f thrust(sp.thrust);
		EXPECT_LE(thrust.norm(), c.thr_max + 1e-6f);
		EXPECT_LE(std::atan2(Vector3f(thrust).xy().norm(), -thrust(2)), tilt_limit + 1e-5);
	}
}

TEST_F(PositionControlTest, VerticalIntegratorStopsWhileTheThrustIsSaturatedThatWay)
{
	struct Case {
		const char *name;
		float vel_sp_z, acc_ff_z, vz;
		bool integrates;
	};
	const Case cases[] = {
		{"not saturated", -0.5f, NaN, 0.f, true},
		{"at the maximum, asked to climb faster", -3.f, NaN, 0.f, false},
		{"at the minimum, asked to descend faster", 1.5f, NaN, -2.f, false},
		{"at the maximum, asked to climb slower", -3.f, -30.f, -4.f, true},
		{"at the minimum, asked to descend slower", 0.f, 30.f, 1.f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		control.resetIntegral();
		state(Vector3f(NaN, NaN, NaN), Vector3f(0.f, 0.f, c.vz), Vector3f());

		for (int i = 0; i < 5; i++) {
			setpoint(Vector3f(NaN, NaN, NaN), Vector3f(0.f, 0.f, c.vel_sp_z), Vector3f(NaN, NaN, c.acc_ff_z));
			ASSERT_TRUE(control.update(DT));
		}

		const float error = c.vel_sp_z - c.vz;
		EXPECT_NEAR(control.getVelocityIntegral()(2), c.integrates ? 5 * DT * 2.f * error : 0.f, 1e-5);
	}
}

TEST_F(PositionControlTest, HorizontalIntegratorIsHeldBackByTheDemandTheTiltCannotGive)
{
	setpoint(Vector3f(NaN, NaN, NaN), Vector3f(12.f, 0.f, 0.f), Vector3f(NaN, NaN, NaN));
	ASSERT_TRUE(control.update(DT));
	// Asked for 1.8 x 12 m/s^2; the 45 deg tilt gives one g. The error is
	// reduced by 2 / 1.8 times what is missing, so it integrates backwards.
	const double error = 12. - 2. / 1.8 * (1.8 * 12. - G);
	EXPECT_NEAR(control.getVelocityIntegral()(0), error * 0.4 * DT, 1e-6);
	EXPECT_LT(control.getVelocityIntegral()(0), 0.f);
	EXPECT_FLOAT_EQ(control.getVelocityIntegral()(1), 0.f);

	// Within the tilt the full error integrates.
	control.resetIntegral();
	setpoint(Vector3f(NaN, NaN, NaN), Vector3f(1.f, 0.f, 0.f), Vector3f(NaN, NaN, NaN));
	ASSERT_TRUE(control.update(DT));
	EXPECT_NEAR(control.getVelocityIntegral()(0), 1. * 0.4 * DT, 1e-7);
}

TEST_F(PositionControlTest, NaNFieldsAreNotCommandedPerAxis)
{
	struct Case {
		const char *name;
		Vector3f pos_sp, vel_sp, acc_sp;
		Vector3f pos, vel;
		bool valid;
		Vector3f acc_expected;
	};
	const Vector3f none(NaN, NaN, NaN);
	const Case cases[] = {
		{"velocity only: positions do not matter", none, {1.f, 0.f, 0.f}, none, {5.f, 5.f, 5.f}, {}, true,
			{1.8f, 0.f, 0.f}},
		{"velocity only, no position estimate", none, {1.f, 0.f, 0.f}, none, none, {}, true, {1.8f, 0.f, 0.f}},
		{"position with velocity feed-forward", {1.f, 0.f, 0.f}, {0.5f, 0.f, 0.f}, none, {}, {}, true,
			{1.8f * 1.45f, 0.f, 0.f}},
		{"acceleration horizontally, position vertically", {NaN, NaN, -9.f}, none, {1.f, -1.f, NaN},
			{NaN, NaN, -10.f}, {}, true, {1.f, -1.f, 4.f}},
		{"acceleration plus the velocity loop", none, {0.f, 0.f, 0.f}, {0.f, 0.f, 0.3f}, none, {0.f, 0.f, 0.1f}, true,
			{0.f, 0.f, 0.3f - 0.4f}},
		// y has an acceleration, so only the pairing is wrong.
		{"position x without y", {1.f, NaN, 0.f}, none, {0.f, 0.5f, NaN}, {}, {}, false, none},
		{"velocity x without y", none, {1.f, NaN, 0.f}, {0.2f, 0.3f, NaN}, {}, {}, false, none},
		{"acceleration x without y", none, {0.f, 0.f, 0.f}, {0.2f, NaN, NaN}, {}, {}, false, none},
		{"nothing for z", {0.f, 0.f, NaN}, none, none, {}, {}, false, none},
		{"position without its estimate", {0.f, 0.f, 0.f}, none, none, {0.f, NaN, 0.f}, {}, false, none},
		{"velocity without its estimate", none, {0.f, 0.f, 0.f}, none, {}, {0.f, 0.f, NaN}, false, none},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		control.resetIntegral();
		// A valid step first: a rejected one must leave its outputs.
		state(Vector3f(), Vector3f(), Vector3f());
		setpoint(Vector3f(NaN, NaN, NaN), Vector3f(NaN, NaN, NaN), Vector3f(0.2f, 0.1f, 0.f));
		ASSERT_TRUE(control.update(DT));
		const vehicle_local_position_setpoint_s before = output();

		state(c.pos, c.vel, Vector3f());
		setpoint(c.pos_sp, c.vel_sp, c.acc_sp);
		EXPECT_EQ(control.update(DT), c.valid);
		const vehicle_local_position_setpoint_s after = output();

		if (c.valid) {
			expect_vector(after.acceleration, c.acc_expected, 1e-5);

		} else {
			expect_vector(after.thrust, Vector3f(before.thrust), 0.);
		}
	}
}

TEST_F(PositionControlTest, HoverThrustChangeDoesNotMoveTheThrust)
{
	// Two controllers with the same history; one learns a new hover thrust.
	PositionControl other;
	set_default_gains_and_limits(other);

	// A vertical acceleration with no vertical velocity error, so that the
	// acceleration setpoint stays the same from one step to the next.
	trajectory_setpoint_s sp = PositionControl::empty_trajectory_setpoint;
	sp.velocity[0] = 0.5f;
	sp.velocity[1] = 0.f;
	sp.velocity[2] = 0.f;
	sp.acceleration[2] = -1.f;
	const PositionControlStates s{Vector3f(), Vector3f(0.1f, 0.f, 0.f), Vector3f(), 0.f};

	for (PositionControl *c : {&control, &other}) {
		c->setState(s);
		c->setInputSetpoint(sp);
		ASSERT_TRUE(c->update(DT));
	}

	other.updateHoverThrust(0.6f);
	EXPECT_FLOAT_EQ(other.getHoverThrust(), 0.6f);

	vehicle_local_position_setpoint_s a{}, b{};

	for (PositionControl *c : {&control, &other}) {
		c->setState(s);
		c->setInputSetpoint(sp);
		ASSERT_TRUE(c->update(DT));
	}

	control.getLocalPositionSetpoint(a);
	other.getLocalPositionSetpoint(b);
	EXPECT_NEAR(b.thrust[2], a.thrust[2], 1e-6);
	// The integrator took the difference: the same thrust is now a
	// different acceleration setpoint.
	EXPECT_GT(std::fabs(b.acceleration[2] - a.acceleration[2]), 0.1f);

	// The hover thrust stays within its limits.
	other.setHoverThrust(0.95f);
	EXPECT_FLOAT_EQ(other.getHoverThrust(), PositionControl::HOVER_THRUST_MAX);
	other.setHoverThrust(0.01f);
	EXPECT_FLOAT_EQ(other.getHoverThrust(), PositionControl::HOVER_THRUST_MIN);
}

} // namespace

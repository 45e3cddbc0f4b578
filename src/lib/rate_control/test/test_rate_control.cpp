// The body-rate control law. Expected values are computed here from the
// control law written out per axis in double precision.

#include <rate_control/RateControl.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

using matrix::Vector3f;
using Flags = matrix::Vector3<bool>;

// Radians per degree; 400 deg/s is about 6.98 rad/s.
constexpr double DEG = M_PI / 180.;

// Lets the tests keep their numbers in double for the expected values and narrow them to float in
// one place.
Vector3f v(double x, double y, double z) { return Vector3f(float(x), float(y), float(z)); }

// The integrator increment of one axis: the error weighted by how far it is
// from 400 deg/s, times the gain and the time step.
double increment(double error, double gain_i, double dt)
{
	// At 200 deg/s the ratio is 0.5 and the weight 0.75; squaring makes the weight the same for
	// both signs.
	const double ratio = error / (400. * DEG);
	// Without the lower bound the weight would turn negative beyond 400 deg/s and drive the
	// integrator the wrong way.
	return std::max(0., 1. - ratio * ratio) * gain_i * error * dt;
}

// The default limit of 10 lies far above any state these tests build up, so clamping shows only
// where a test passes its own limit. The saturation flags start out false.
RateControl controller(const Vector3f &P, const Vector3f &I, const Vector3f &D, const Vector3f &FF,
		       const Vector3f &limit = Vector3f(10.f, 10.f, 10.f))
{
	RateControl rc;
	rc.setGains(P, I, D);
	rc.setFeedForwardGain(FF);
	rc.setIntegratorLimit(limit);
	return rc;
}

void expect_near(const Vector3f &actual, double x, double y, double z, double tol = 1e-6)
{
	// A tolerance of 0 demands equality, and a not-a-number value fails at any tolerance.
	EXPECT_NEAR(actual(0), x, tol);
	EXPECT_NEAR(actual(1), y, tol);
	EXPECT_NEAR(actual(2), z, tol);
}

TEST(RateControl, EachTermOnEachAxis)
{
	// Different gains, rates and accelerations per axis so that a mixed-up
	// axis or sign shows.
	const double P[3] = {0.15, 0.25, 0.4};
	const double I[3] = {0.2, 0.3, 0.1};
	const double D[3] = {0.003, 0.005, 0.002};
	const double FF[3] = {0.05, 0.08, 0.11};
	const double rate[3] = {0.2, -0.4, 1.1};
	const double sp[3] = {1.0, 0.5, -0.7};
	const double accel[3] = {3.0, -12.0, 7.5};
	const double dt = 0.004;

	struct Case {
		const char *term;
		bool p, i, d, ff;
	};
	const Case cases[] = {
		{"P", true, false, false, false},
		{"I", false, true, false, false},
		{"D", false, false, true, false},
		{"FF", false, false, false, true},
		{"all", true, true, true, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.term);
		// A term that is switched off gets zero gains, so each case isolates one term and "all"
		// checks their sum.
		auto pick = [](bool on, const double g[3]) { return on ? v(g[0], g[1], g[2]) : Vector3f(); };
		RateControl rc = controller(pick(c.p, P), pick(c.i, I), pick(c.d, D), pick(c.ff, FF));

		// Two cycles: the integrator shows in the second one only.
		const Vector3f first = rc.update(v(rate[0], rate[1], rate[2]), v(sp[0], sp[1], sp[2]),
						 v(accel[0], accel[1], accel[2]), float(dt), false);
		// The input is the same as before, so the difference between the two torques is the one
		// increment stored by the first cycle.
		const Vector3f second = rc.update(v(rate[0], rate[1], rate[2]), v(sp[0], sp[1], sp[2]),
						  v(accel[0], accel[1], accel[2]), float(dt), false);

		for (int a = 0; a < 3; a++) {
			// For roll the error is 0.8, and with all terms on the first torque is 0.15 * 0.8 -
			// 0.003 * 3 + 0.05 * 1 = 0.161.
			const double e = sp[a] - rate[a];
			const double without_i = (c.p ? P[a] * e : 0.) - (c.d ? D[a] * accel[a] : 0.) + (c.ff ? FF[a] * sp[a] : 0.);
			const double integral = c.i ? increment(e, I[a], dt) : 0.;
			EXPECT_NEAR(first(a), without_i, 1e-6) << "axis " << a;
			EXPECT_NEAR(second(a), without_i + integral, 1e-6) << "axis " << a;
			// The state already holds two increments while the second torque used one, because
			// update() forms the torque before it integrates. Both increments are equal, since the
			// weight depends on the error and not on the state.
			EXPECT_NEAR(rc.getIntegral()(a), 2. * integral, 1e-7) << "axis " << a;
		}
	}
}

TEST(RateControl, ZeroErrorGivesIntegratorPlusFeedForward)
{
	RateControl rc = controller(v(0.15, 0.15, 0.2), v(0.2, 0.2, 0.1), v(0.003, 0.003, 0.), v(0.1, 0.2, 0.3));
	// Build up an integrator state first.
	rc.update(Vector3f(), v(1., -1., 0.5), Vector3f(), 0.01f, false);
	// A copy is needed: getIntegral() returns a reference to the live state, which would follow
	// the next update and make the last check compare the state with itself.
	const Vector3f integral = rc.getIntegral();
	const Vector3f sp(0.4f, -0.3f, 0.2f);
	// Rate equals setpoint and the acceleration is zero, so the P and D terms vanish although
	// their gains are set.
	const Vector3f torque = rc.update(sp, sp, Vector3f(), 0.01f, false);
	expect_near(torque, integral(0) + 0.1 * 0.4, integral(1) - 0.2 * 0.3, integral(2) + 0.3 * 0.2);
	// And the integrator did not move without an error.
	expect_near(rc.getIntegral(), integral(0), integral(1), integral(2), 0.);
}

// Each case sets flags on one axis at a time and requires the other two to integrate normally. A
// true "grows" means that the state moves by the increment, downwards for a negative error.
TEST(RateControl, SaturatedDirectionFreezesTheIntegratorOnly)
{
	// Roll, pitch and yaw each with their own flags, in both error signs.
	struct Case {
		const char *name;
		bool positive, negative;
		double error;
		bool grows;
	};
	const Case cases[] = {
		{"positive saturation, positive error", true, false, 0.5, false},
		{"positive saturation, negative error unwinds", true, false, -0.5, true},
		{"negative saturation, negative error", false, true, -0.5, false},
		{"negative saturation, positive error unwinds", false, true, 0.5, true},
		{"both directions", true, true, 0.5, false},
		{"both directions, negative error", true, true, -0.5, false},
		{"no saturation", false, false, -0.5, true},
	};
	const double I = 0.4, dt = 0.01;

	for (const Case &c : cases) {
		for (int axis = 0; axis < 3; axis++) {
			SCOPED_TRACE(std::string(c.name) + ", axis " + std::to_string(axis));
			RateControl rc = controller(Vector3f(), v(I, I, I), Vector3f(), Vector3f());
			// A positive starting state on every axis, built without saturation.
			const double e0 = 0.5;

			// Each cycle adds about 0.4 * 0.5 * 0.01 = 0.002, so the state starts near 0.01 and a
			// negative error really unwinds it.
			for (int n = 0; n < 5; n++) {
				rc.update(Vector3f(), v(e0, e0, e0), Vector3f(), float(dt), false);
			}

			Flags pos(false, false, false), neg(false, false, false);
			pos(axis) = c.positive;
			neg(axis) = c.negative;
			rc.setSaturationStatus(pos, neg);
			// Copied before the update for the same reason as above: the reference would change
			// with the state.
			const Vector3f before = rc.getIntegral();
			// With both flags set, the error is limited first to at most 0 and then to at least 0,
			// so neither sign moves the state.
			rc.update(Vector3f(), v(c.error, c.error, c.error), Vector3f(), float(dt), false);

			for (int a = 0; a < 3; a++) {
				const bool moves = (a != axis) || c.grows;
				const double expected = before(a) + (moves ? increment(c.error, I, dt) : 0.);
				EXPECT_NEAR(rc.getIntegral()(a), expected, 1e-7) << "axis " << a;
			}
		}
	}
}

TEST(RateControl, LandedFreezesTheIntegratorWhileTheOtherTermsAct)
{
	RateControl rc = controller(v(0.1, 0.2, 0.3), v(0.5, 0.5, 0.5), v(0.01, 0.02, 0.03), v(0.05, 0.05, 0.05));
	rc.update(Vector3f(), v(1., 1., 1.), Vector3f(), 0.02f, false);
	const Vector3f held = rc.getIntegral();
	// With a state of zero, holding the value could not be told from having none.
	ASSERT_GT(held(0), 0.f);

	for (int n = 0; n < 50; n++) {
		// Roll has an error of 1.5, so its torque is the held state + 0.15 - 0.01 + 0.1. An
		// integrator still running would add about 0.014 in each cycle and soon leave the
		// tolerance.
		const Vector3f torque = rc.update(v(0.5, 0., -0.5), v(2., -1., 1.), v(1., 2., 3.), 0.02f, true);
		expect_near(torque, held(0) + 0.1 * 1.5 - 0.01 * 1. + 0.05 * 2.,
			    held(1) + 0.2 * -1. - 0.02 * 2. + 0.05 * -1.,
			    held(2) + 0.3 * 1.5 - 0.03 * 3. + 0.05 * 1.);
	}

	expect_near(rc.getIntegral(), held(0), held(1), held(2), 0.);
	rc.resetIntegral();
	expect_near(rc.getIntegral(), 0., 0., 0., 0.);
}

TEST(RateControl, LargeErrorsIntegrateLessAndNothingFrom400DegPerSecond)
{
	const double dt = 0.01, I = 1.;
	// The values 399 and 401 bracket the limit, and the negative ones show that the weight ignores
	// the sign.
	const double errors_deg[] = {0., 50., 200., 399., 400., 401., 1000., -200., -400., -720.};

	for (double deg : errors_deg) {
		SCOPED_TRACE(deg);
		RateControl rc = controller(Vector3f(), v(I, I, I), Vector3f(), Vector3f());
		const double e = deg * DEG;
		// Pitch gets the opposite error, so each case covers both signs. At 200 deg/s the expected
		// state is 0.75 * 3.49 * 0.01, about 0.026.
		rc.update(Vector3f(), v(e, -e, e), Vector3f(), float(dt), false);
		const double ratio = deg / 400.;
		const double expected = (std::fabs(deg) >= 400.) ? 0. : (1. - ratio * ratio) * I * e * dt;
		// The float constant is good to about 1e-7 relative.
		expect_near(rc.getIntegral(), expected, -expected, expected, 1e-6);
	}
}

TEST(RateControl, IntegratorIsClampedAndKeepsItsValueOnNonFiniteInput)
{
	// A different limit per axis shows a mixed-up axis.
	RateControl rc = controller(Vector3f(), v(10., 10., 10.), Vector3f(), Vector3f(), v(0.3, 0.2, 0.1));

	// Each cycle adds about 0.196, so every axis is at its limit by the second one and the rest
	// push against it.
	for (int n = 0; n < 100; n++) {
		rc.update(Vector3f(), v(1., -1., 1.), Vector3f(), 0.02f, false);
	}

	// The float literals matter: the tolerance is 0, the clamp stores the float limit itself, and
	// the double 0.3 is a slightly different number.
	expect_near(rc.getIntegral(), 0.3f, -0.2f, 0.1f, 0.);

	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	// Roll's error is not a number. Pitch's is infinite, its weight becomes 0, and 0 times
	// infinity is again not a number, so both candidates are rejected. Yaw has rate and setpoint
	// 0, hence no error and no change.
	rc.update(Vector3f(nan, 0.f, 0.f), Vector3f(0.f, inf, 0.f), Vector3f(), 0.02f, false);
	// Roll and pitch saw non-finite errors; yaw's unit error keeps it at its limit.
	expect_near(rc.getIntegral(), 0.3f, -0.2f, 0.1f, 0.);
}

TEST(RateControl, StatusCarriesTheIntegratorAndNothingElse)
{
	RateControl rc = controller(Vector3f(), v(1., 2., 3.), Vector3f(), Vector3f());
	rc.update(Vector3f(), v(0.1, 0.1, 0.1), Vector3f(), 0.01f, false);
	rate_ctrl_status_s status{};
	// Marker values in two fields that getRateControlStatus() must leave alone.
	status.timestamp = 1234;
	status.wheel_rate_integ = 5.f;
	rc.getRateControlStatus(status);
	EXPECT_EQ(status.timestamp, 1234u);
	EXPECT_EQ(status.wheel_rate_integ, 5.f);
	// The same error with gains 1, 2 and 3 gives about 0.001, 0.002 and 0.003, so swapped axes
	// would fail.
	EXPECT_NEAR(status.rollspeed_integ, increment(0.1, 1., 0.01), 1e-8);
	EXPECT_NEAR(status.pitchspeed_integ, increment(0.1, 2., 0.01), 1e-8);
	EXPECT_NEAR(status.yawspeed_integ, increment(0.1, 3., 0.01), 1e-8);
}

} // namespace

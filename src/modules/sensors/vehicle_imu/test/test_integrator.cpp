// The trapezoidal integrator and its coning variant: exact deltas for
// constant inputs, interval completion, restarts on bad sample intervals,
// and the coning correction against an independently integrated rotation.

#include "coning_reference.h"

#include <vehicle_imu/Integrator.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace
{

using matrix::Vector3f;
using sensors::Integrator;
using sensors::IntegratorConing;

// Both integrators behave alike for inputs that do not rotate their axis.
template<typename T>
class IntegratorTest : public ::testing::Test {};

using Kinds = ::testing::Types<Integrator, IntegratorConing>;
TYPED_TEST_SUITE(IntegratorTest, Kinds);

TYPED_TEST(IntegratorTest, ConstantInputGivesTheExactDelta)
{
	const struct {
		Vector3f value;
		float dt;
		uint8_t samples;
		uint16_t expected_dt_us;
	} cases[] = {
		{Vector3f(1.f, -2.f, 0.5f), 0.0025f, 2, 5000},
		{Vector3f(0.f, 0.f, 3.f), 0.000125f, 40, 5000},
		{Vector3f(-0.25f, 0.125f, 9.81f), 0.001f, 4, 4000},
		{Vector3f(0.5f, 0.5f, 0.5f), 0.004f, 16, 64000},   // close to the longest interval
	};

	for (const auto &c : cases) {
		TypeParam integ;
		integ.set_reset_samples(c.samples);
		integ.set_reset_interval(1.f);
		// The first sample only starts the interval (no previous sample).
		integ.put(c.value, 0.f);

		for (uint8_t i = 0; i < c.samples; i++) {
			EXPECT_FALSE(integ.integral_ready());
			integ.put(c.value, c.dt);
		}

		ASSERT_TRUE(integ.integral_ready());
		Vector3f delta;
		uint16_t dt_us = 0;
		ASSERT_TRUE(integ.reset(delta, dt_us));
		EXPECT_EQ(dt_us, c.expected_dt_us);

		for (int a = 0; a < 3; a++) {
			EXPECT_NEAR(delta(a), c.value(a) * c.samples * c.dt, 1e-6f) << "axis " << a << " dt " << c.dt;
		}

		// The next interval starts empty and continues from the last sample.
		EXPECT_FALSE(integ.integral_ready());
		EXPECT_FALSE(integ.reset(delta, dt_us));
		integ.set_reset_samples(1);
		integ.put(c.value, c.dt);
		ASSERT_TRUE(integ.reset(delta, dt_us));
		EXPECT_NEAR(delta(0), c.value(0) * c.dt, 1e-6f);
	}
}

TYPED_TEST(IntegratorTest, TrapezoidOverARamp)
{
	// A ramp is integrated exactly by trapezoids: x(t) = 2 t over 10 ms.
	TypeParam integ;
	integ.set_reset_samples(10);
	integ.put(Vector3f(0.f, 0.f, 0.f), 0.f);

	for (int i = 1; i <= 10; i++) {
		const float t = i * 0.001f;
		integ.put(Vector3f(2.f * t, -t, 0.f), 0.001f);
	}

	Vector3f delta;
	uint16_t dt_us = 0;
	ASSERT_TRUE(integ.reset(delta, dt_us));
	EXPECT_EQ(dt_us, 10000);
	EXPECT_NEAR(delta(0), 0.01f * 0.01f, 1e-8f);     // t^2 at 10 ms
	EXPECT_NEAR(delta(1), -0.5f * 0.01f * 0.01f, 1e-8f);
}

TYPED_TEST(IntegratorTest, ReadyBySamplesOrByTime)
{
	const struct {
		uint8_t reset_samples;
		float reset_interval;
		float dt;
		int puts_until_ready;
	} cases[] = {
		{8, 1.f, 0.001f, 8},          // by samples
		{200, 0.0045f, 0.001f, 5},    // by time: 5 ms >= 4.5 ms
		{3, 0.0045f, 0.001f, 3},      // whichever comes first
		{200, 0.005f, 0.0025f, 2},    // exactly the interval
	};

	for (const auto &c : cases) {
		TypeParam integ;
		integ.set_reset_samples(c.reset_samples);
		integ.set_reset_interval(c.reset_interval);
		integ.put(Vector3f(1.f, 1.f, 1.f), 0.f);
		int puts = 0;

		while (!integ.integral_ready() && puts < 100) {
			integ.put(Vector3f(1.f, 1.f, 1.f), c.dt);
			puts++;
		}

		EXPECT_EQ(puts, c.puts_until_ready) << int(c.reset_samples) << " " << c.reset_interval;
	}
}

TYPED_TEST(IntegratorTest, BadSampleIntervalRestartsTheInterval)
{
	const struct {
		const char *name;
		float bad_dt;
	} cases[] = {
		{"zero", 0.f},
		{"negative", -0.001f},
		{"at the minimum", Integrator::DT_MIN},
		{"longest interval", Integrator::DT_MAX},
		{"beyond the longest interval", 0.1f},
		{"interval would overflow", Integrator::DT_MAX - 0.002f},   // 3 ms integrated before
		{"not a number", NAN},
	};

	for (const auto &c : cases) {
		TypeParam integ;
		integ.set_reset_samples(2);
		integ.set_reset_interval(1.f);
		integ.put(Vector3f(1.f, 1.f, 1.f), 0.f);
		integ.put(Vector3f(1.f, 1.f, 1.f), 0.001f);
		integ.put(Vector3f(1.f, 1.f, 1.f), 0.002f);
		ASSERT_TRUE(integ.integral_ready());

		// The bad sample drops what was integrated and becomes the previous sample.
		integ.put(Vector3f(4.f, 4.f, 4.f), c.bad_dt);
		EXPECT_FALSE(integ.integral_ready()) << c.name;
		EXPECT_EQ(integ.integrated_samples(), 0) << c.name;
		integ.put(Vector3f(4.f, 4.f, 4.f), 0.001f);
		integ.put(Vector3f(4.f, 4.f, 4.f), 0.001f);

		Vector3f delta;
		uint16_t dt_us = 0;
		ASSERT_TRUE(integ.reset(delta, dt_us)) << c.name;
		EXPECT_EQ(dt_us, 2000) << c.name;
		EXPECT_NEAR(delta(2), 4.f * 0.002f, 1e-6f) << c.name;
	}
}

TEST(IntegratorConingTest, ConingCorrectionMatchesTheReferenceRotation)
{
	const double omega = 2. * M_PI * 10.;
	const double theta = 0.2;

	// 5 ms output intervals made of 2, 8 or 40 gyroscope samples.
	for (const int n : {2, 8, 40}) {
		const double h = 0.005 / n;
		IntegratorConing integ;
		integ.set_reset_samples(static_cast<uint8_t>(n));
		integ.set_reset_interval(1.f);

		// One interval ahead of the measured one, so the correction carries
		// the step before the interval as it does in a stream.
		std::vector<std::array<double, 3>> measured;
		Vector3f delta;
		uint16_t dt_us = 0;
		const double t0 = 0.0371;

		for (int k = -n; k <= n; k++) {
			const auto w = tav_test::coning_rate(t0 + k * h, omega, theta);
			integ.put(Vector3f(float(w[0]), float(w[1]), float(w[2])), (k == -n) ? 0.f : float(h));

			if (k == 0) {
				ASSERT_TRUE(integ.reset(delta, dt_us));
			}

			if (k >= 0) {
				measured.push_back(w);
			}
		}

		// The plain integral, for the size of the correction.
		std::array<double, 3> plain{0., 0., 0.};

		for (size_t k = 1; k < measured.size(); k++) {
			for (int a = 0; a < 3; a++) {
				plain[a] += (measured[k - 1][a] + measured[k][a]) / 2. * h;
			}
		}

		const Vector3f beta = integ.accumulated_coning_corrections();
		ASSERT_TRUE(integ.reset(delta, dt_us));
		EXPECT_EQ(dt_us, 5000);
		EXPECT_TRUE(integ.accumulated_coning_corrections().norm() == 0.f);

		const auto truth = tav_test::reference_rotation(measured, h);
		double correction = 0.;
		double error = 0.;

		for (int a = 0; a < 3; a++) {
			correction += (truth[a] - plain[a]) * (truth[a] - plain[a]);
			error += (delta(a) - truth[a]) * (delta(a) - truth[a]);
			// What was handed out is the plain integral plus the correction.
			EXPECT_NEAR(delta(a), plain[a] + beta(a), 1e-7) << n;
		}

		correction = std::sqrt(correction);
		error = std::sqrt(error);
		ASSERT_GT(correction, 5e-5) << n;   // the motion does need a correction
		EXPECT_LT(error, 0.01 * correction) << n << " samples: error " << error << " of " << correction;
	}
}

TEST(IntegratorConingTest, NoCorrectionWithoutAxisMotion)
{
	// A rotation about a fixed axis (rate magnitude varying) needs none.
	IntegratorConing integ;
	integ.set_reset_samples(20);
	integ.put(Vector3f(0.f, 0.f, 0.f), 0.f);

	for (int k = 1; k <= 20; k++) {
		const float s = std::sin(0.3f * k);
		integ.put(Vector3f(s, 2.f * s, -s), 0.00025f);
	}

	EXPECT_LT(integ.accumulated_coning_corrections().norm(), 1e-12f);
}

TEST(IntegratorConingTest, BadSampleIntervalDropsTheCorrection)
{
	IntegratorConing integ;
	integ.set_reset_samples(3);
	integ.put(Vector3f(1.f, 0.f, 0.f), 0.f);
	integ.put(Vector3f(0.f, 1.f, 0.f), 0.001f);
	integ.put(Vector3f(-1.f, 0.f, 0.f), 0.001f);
	ASSERT_GT(integ.accumulated_coning_corrections().norm(), 0.f);

	integ.put(Vector3f(0.f, 0.f, 1.f), 0.f);
	EXPECT_EQ(integ.accumulated_coning_corrections().norm(), 0.f);
}

} // namespace

// Limits, conversions, stick shaping and piecewise-linear lookup.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include <mathlib/mathlib.h>

// Checks scalar helpers against hand-computed values: limits and signs, saturating negation, stick
// curves, then linear interpolation. The table-driven tests loop over local Case rows and stream
// the inputs into the failure message, so a failing row can be identified. Many rows lie on or
// beyond a limit, because clamping is where these functions can go wrong unnoticed.
TEST(Limits, ConstrainMinMaxSign)
{
	EXPECT_EQ(math::constrain(5, 0, 3), 3);
	EXPECT_EQ(math::constrain(-1, 0, 3), 0);
	EXPECT_FLOAT_EQ(math::constrain(0.5f, 0.f, 1.f), 0.5f);
	// NaN has to come through instead of turning into a limit that looks like valid data.
	EXPECT_TRUE(std::isnan(math::constrain(NAN, 0.f, 1.f)));
	EXPECT_EQ(math::min(2, 7), 2);
	EXPECT_EQ(math::max(2, 7), 7);
	EXPECT_EQ(math::max(1, 9, 4), 9);
	EXPECT_TRUE(math::isInRange(1.f, 1.f, 2.f));
	EXPECT_FALSE(math::isInRange(2.5f, 1.f, 2.f));
	EXPECT_EQ(math::sign(-0.1f), -1);
	EXPECT_EQ(math::sign(0.f), 0);
	EXPECT_EQ(math::signNoZero(0.f), 1.f);
	EXPECT_EQ(math::signNoZero(-3.f), -1.f);
	EXPECT_FLOAT_EQ(math::sq(-3.f), 9.f);
	EXPECT_FLOAT_EQ(math::radians(1.f), 0.017453292f);
	EXPECT_FLOAT_EQ(math::degrees(float(M_PI)), 180.f);
	EXPECT_DOUBLE_EQ(math::radians(180.0), M_PI);
}

TEST(Limits, NegateSaturates)
{
	struct Case {
		int16_t in, out;
	};
	// -32768 has no positive counterpart in 16 bits, so it gives 32767. The reverse case gives
	// -32768, not -32767, so negating either extreme twice returns the start value.
	const Case cases[] = {
		{0, 0}, {1, -1}, {-1, 1}, {1000, -1000},
		{INT16_MIN, INT16_MAX}, {INT16_MAX, INT16_MIN},
		{INT16_MIN + 1, INT16_MAX}, {INT16_MAX - 1, INT16_MIN + 2},
	};

	for (const Case &c : cases) {
		EXPECT_EQ(math::negate(c.in), c.out) << c.in;
	}

}

TEST(StickShaping, ExpoTable)
{
	struct Case {
		float v, e, expected;
	};
	// The expected values follow (1 - e) * v + e * v^3: for v = e = 0.5 that is 0.25 + 0.0625 =
	// 0.3125.
	const Case cases[] = {
		{0.5f, 0.f, 0.5f},
		{0.5f, 1.f, 0.125f},
		{0.5f, 0.5f, 0.3125f},
		{-0.5f, 0.5f, -0.3125f},
		{2.f, 0.5f, 1.f},      // input limited to [-1, 1]
		{-3.f, 0.3f, -1.f},
		{0.5f, 2.f, 0.125f},   // e limited to [0, 1]
		{0.5f, -1.f, 0.5f},
	};

	for (const Case &c : cases) {
		EXPECT_FLOAT_EQ(math::expo(c.v, c.e), c.expected) << c.v << " " << c.e;
	}
}

TEST(StickShaping, SuperexpoFullDeflectionIsOne)
{
	for (const float e : {0.f, 0.3f, 1.f, 5.f}) {
		for (const float g : {0.f, 0.5f, 0.99f, 2.f}) {
			EXPECT_FLOAT_EQ(math::superexpo(1.f, e, g), 1.f) << e << " " << g;
			EXPECT_FLOAT_EQ(math::superexpo(-1.f, e, g), -1.f);
			EXPECT_FLOAT_EQ(math::superexpo(0.f, e, g), 0.f);
		}
	}

	// (0.5 - 0.5 * 0.5 + 0.5 * 0.125) * 0.5 / 0.75
	EXPECT_FLOAT_EQ(math::superexpo(0.5f, 0.5f, 0.5f), 0.3125f * 0.5f / 0.75f);
}

TEST(StickShaping, DeadzoneTable)
{
	struct Case {
		float v, dz, expected;
	};
	const Case cases[] = {
		{0.05f, 0.1f, 0.f},
		{-0.1f, 0.1f, 0.f},       // at the edge: still inside
		{0.55f, 0.1f, 0.5f},
		{-0.55f, 0.1f, -0.5f},
		{1.f, 0.1f, 1.f},
		{1.5f, 0.1f, 1.f},
		{0.3f, 0.f, 0.3f},
		{0.999f, 1.f, 0.9f},      // dz limited to 0.99: (0.999 - 0.99) / 0.01
		{0.3f, -0.5f, 0.3f},
	};

	for (const Case &c : cases) {
		// An absolute tolerance is needed for the dz = 1 row: dividing by 0.01 magnifies the
		// rounding error of 0.999 - 0.99 a hundredfold.
		EXPECT_NEAR(math::deadzone(c.v, c.dz), c.expected, 1e-5f) << c.v << " " << c.dz;
	}

	// The deadzone comes first: 0.55 becomes 0.45 / 0.9 = 0.5, and cubing gives 0.125.
	EXPECT_FLOAT_EQ(math::expo_deadzone(0.55f, 1.f, 0.1f), 0.125f);
	EXPECT_FLOAT_EQ(math::expo_deadzone(0.05f, 0.5f, 0.1f), 0.f);
}

TEST(Interpolate, TwoPointsAndNPoints)
{
	EXPECT_FLOAT_EQ(math::interpolate(0.5f, 0.f, 1.f, 10.f, 20.f), 15.f);
	EXPECT_FLOAT_EQ(math::interpolate(-1.f, 0.f, 1.f, 10.f, 20.f), 10.f);
	EXPECT_FLOAT_EQ(math::interpolate(2.f, 0.f, 1.f, 10.f, 20.f), 20.f);
	EXPECT_FLOAT_EQ(math::interpolate(1.f, 1.f, 1.f, 10.f, 20.f), 10.f); // empty interval

	const float y5[5] = {0.f, 1.f, 4.f, 9.f, 16.f};
	struct Case {
		float x, expected;
	};
	// Five points make four segments of width 0.25. For x = 0.6, 0.6 * 4 = 2.4 selects segment 2,
	// giving 4 + 0.4 * (9 - 4) = 6.
	const Case cases5[] = {
		{-0.3f, 0.f}, {0.f, 0.f}, {0.125f, 0.5f}, {0.25f, 1.f}, {0.6f, 6.f},
		{0.875f, 12.5f}, {1.f, 16.f}, {1.2f, 16.f}, {1e9f, 16.f}, {-1e9f, 0.f},
	};

	for (const Case &c : cases5) {
		EXPECT_FLOAT_EQ(math::interpolateN(c.x, y5), c.expected) << c.x;
	}

	const float y3[3] = {1.f, -1.f, 3.f};
	EXPECT_FLOAT_EQ(math::interpolateN(0.25f, y3), 0.f);
	EXPECT_FLOAT_EQ(math::interpolateN(0.75f, y3), 1.f);
	EXPECT_FLOAT_EQ(math::interpolateN(5.f, y3), 3.f);
	EXPECT_TRUE(std::isnan(math::interpolateN(NAN, y3)));
}

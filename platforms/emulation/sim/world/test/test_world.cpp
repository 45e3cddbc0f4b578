// The simulated world: defaults, setters and the noise streams.

#include <emulation/sim/world.h>

#include <tav_test/fake_os.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using namespace emu::sim;

// Checks the world's defaults and setters, the pressure and magnetic field derived from them, and
// the noise streams. The world is one state shared by the whole process, so the fixture resets it
// before and after each test. TearDown also checks that the mask depth is back at zero, so that a
// lock left held by a world call shows up.
class WorldTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake_os::reset(0);
		world::reset();
	}
	void TearDown() override
	{
		world::reset();
		EXPECT_EQ(fake_os::mask_depth(), 0u);
	}
};

TEST_F(WorldTest, DefaultIsAtRestAndLevel)
{
	const Vector3f f = world::specific_force();
	EXPECT_EQ(f.x, 0.f);
	EXPECT_EQ(f.y, 0.f);
	EXPECT_FLOAT_EQ(f.z, -9.80665f);
	const Vector3f w = world::angular_rate();
	EXPECT_EQ(w.x, 0.f);
	EXPECT_EQ(w.y, 0.f);
	EXPECT_EQ(w.z, 0.f);
	EXPECT_FLOAT_EQ(world::temperature(), 25.f);
	EXPECT_GT(world::accel_noise(), 0.f);
	EXPECT_GT(world::gyro_noise(), 0.f);
}

TEST_F(WorldTest, SettersHoldUntilReset)
{
	world::set_specific_force({1.f, 2.f, 3.f});
	world::set_angular_rate({0.1f, -0.2f, 0.3f});
	world::set_temperature(-10.f);
	world::set_noise(0.f, -1.f);
	world::set_seed(42);

	EXPECT_EQ(world::specific_force().y, 2.f);
	EXPECT_EQ(world::angular_rate().y, -0.2f);
	EXPECT_EQ(world::temperature(), -10.f);
	EXPECT_EQ(world::accel_noise(), 0.f);
	EXPECT_EQ(world::gyro_noise(), 0.f);   // negative deviations are none
	EXPECT_EQ(world::seed(), 42u);

	// Brings back every quantity, the seed included.
	world::reset();
	EXPECT_FLOAT_EQ(world::specific_force().z, -9.80665f);
	EXPECT_NE(world::seed(), 42u);
}

// Pressure is computed from the altitude at each read, so setting the altitude is enough. The case
// at -300 m checks that the formula carries on below sea level.
TEST_F(WorldTest, AirFollowsTheStandardAtmosphereAtTheAltitude)
{
	struct Case {
		float metres;
		float pascal;
	};

	// Published values of the standard atmosphere.
	for (const Case &c : {Case{0.f, 101325.f}, Case{100.f, 100129.f}, Case{1000.f, 89875.f},
			      Case{5000.f, 54020.f}, Case{-300.f, 104981.f}}) {
		world::set_altitude(c.metres);
		EXPECT_NEAR(world::pressure(), c.pascal, 15.f) << c.metres;
	}

	world::reset();
	EXPECT_EQ(world::altitude(), world::DEFAULT_POSITION.alt_m);
	EXPECT_GT(world::baro_noise(), 0.f);
}

TEST_F(WorldTest, BoardFeelsTheEarthFieldTurnedByItsHeading)
{
	world::set_earth_field({0.2f, 0.05f, 0.4f});
	struct Case {
		float heading_deg;
		Vector3f board;
	};

	// Facing east the north component lies on the board's left (-y).
	for (const Case &c : {Case{0.f, {0.2f, 0.05f, 0.4f}}, Case{90.f, {0.05f, -0.2f, 0.4f}},
			      Case{180.f, {-0.2f, -0.05f, 0.4f}}, Case{-90.f, {-0.05f, 0.2f, 0.4f}}}) {
		world::set_heading(c.heading_deg * 3.14159265f / 180.f);
		const Vector3f b = world::magnetic_field();
		EXPECT_NEAR(b.x, c.board.x, 1e-6f) << c.heading_deg;
		EXPECT_NEAR(b.y, c.board.y, 1e-6f) << c.heading_deg;
		// Exact, because a pure turn about z has x = y = 0 in its quaternion and leaves the z
		// component untouched.
		EXPECT_EQ(b.z, c.board.z) << c.heading_deg;
		// Compared by cosine and sine, since 180 and -180 degrees are the same heading and atan2
		// may return either.
		EXPECT_NEAR(std::cos(world::heading()), std::cos(c.heading_deg * 3.14159265f / 180.f), 1e-5f);
		EXPECT_NEAR(std::sin(world::heading()), std::sin(c.heading_deg * 3.14159265f / 180.f), 1e-5f);
	}

	// Rolled right by 90 degrees the board's y points down and its z west;
	// pitched up by 90 degrees its x points up and its z north.
	const float r = 0.70710678f;
	world::set_attitude({r, r, 0.f, 0.f});
	Vector3f b = world::magnetic_field();
	EXPECT_NEAR(b.x, 0.2f, 1e-6f);
	EXPECT_NEAR(b.y, 0.4f, 1e-6f);
	EXPECT_NEAR(b.z, -0.05f, 1e-6f);
	world::set_attitude({r, 0.f, r, 0.f});
	b = world::magnetic_field();
	EXPECT_NEAR(b.x, -0.4f, 1e-6f);
	EXPECT_NEAR(b.y, 0.05f, 1e-6f);
	EXPECT_NEAR(b.z, 0.2f, 1e-6f);

	// The default place: about 0.48 gauss, dipping down some 65 degrees.
	world::reset();
	const Vector3f e = world::earth_field();
	// The dip is the angle between the field and its horizontal part, positive downwards.
	const float h = std::sqrt(e.x * e.x + e.y * e.y);
	EXPECT_NEAR(std::sqrt(h * h + e.z * e.z), 0.48f, 0.01f);
	EXPECT_NEAR(std::atan2(e.z, h) * 180.f / 3.14159265f, 65.f, 1.f);
	EXPECT_GT(world::mag_noise(), 0.f);
}

TEST_F(WorldTest, NoiseStreamsRepeatPerSeedAndLookNormal)
{
	// a and b share a seed and must agree bit for bit; c has another and must differ.
	NoiseSource a(7), b(7), c(8);
	std::vector<float> sa, sc;

	for (int i = 0; i < 20000; i++) {
		sa.push_back(a.normal());
		sc.push_back(c.normal());
		ASSERT_EQ(sa.back(), b.normal());
	}

	EXPECT_NE(sa, sc);

	double sum = 0, sq = 0;

	for (float v : sa) {
		ASSERT_TRUE(std::isfinite(v));
		sum += v;
		sq += static_cast<double>(v) * v;
	}

	const double mean = sum / sa.size();
	// The mean of 20000 samples strays by about 0.007 and the variance by about 0.01, so both
	// limits leave at least four deviations. The seeds are fixed, so the outcome does not change
	// from run to run.
	EXPECT_NEAR(mean, 0.0, 0.03);
	EXPECT_NEAR(sq / sa.size() - mean * mean, 1.0, 0.05);

	// Reseeding rewinds a used stream to its first value.
	a.reseed(7);
	EXPECT_EQ(a.normal(), sa[0]);

	for (int i = 0; i < 1000; i++) {
		const float u = c.uniform();
		ASSERT_GE(u, 0.f);
		ASSERT_LT(u, 1.f);
	}
}

} // namespace

// The simulated world: defaults, setters and the noise streams.

#include <emulation/sim/world.h>

#include <fake_emulation.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using namespace emu::sim;

class WorldTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake::reset(0);
		world::reset();
	}
	void TearDown() override
	{
		world::reset();
		EXPECT_EQ(fake::mask_depth(), 0u);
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

	world::reset();
	EXPECT_FLOAT_EQ(world::specific_force().z, -9.80665f);
	EXPECT_NE(world::seed(), 42u);
}

TEST_F(WorldTest, NoiseStreamsRepeatPerSeedAndLookNormal)
{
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
	EXPECT_NEAR(mean, 0.0, 0.03);
	EXPECT_NEAR(sq / sa.size() - mean * mean, 1.0, 0.05);

	a.reseed(7);
	EXPECT_EQ(a.normal(), sa[0]);

	for (int i = 0; i < 1000; i++) {
		const float u = c.uniform();
		ASSERT_GE(u, 0.f);
		ASSERT_LT(u, 1.f);
	}
}

} // namespace

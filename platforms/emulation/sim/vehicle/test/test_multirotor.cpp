// The multirotor rigid body: thrust balance, free fall, ground contact, the
// torque of each rotor and repeatable runs.

#include <emulation/sim/multirotor.h>

#include <gtest/gtest.h>

#include <string.h>
#include <vector>

namespace
{

using emu::sim::Multirotor;
using emu::sim::MultirotorParams;
using emu::sim::MultirotorState;
using emu::sim::quad_x_params;
using emu::sim::Vector3f;

constexpr float DT = 0.001f;
constexpr float G = emu::sim::world::GRAVITY;

void run(Multirotor &m, float seconds, const std::vector<float> &command)
{
	const int steps = static_cast<int>(seconds / DT + 0.5f);

	for (int i = 0; i < steps; i++) {
		m.step(DT, command.data(), static_cast<unsigned>(command.size()));
	}
}

// Off the ground and hovering, level.
void lift_off(Multirotor &m)
{
	run(m, 0.5f, {0.6f, 0.6f, 0.6f, 0.6f});
	const float h = m.params().hover_throttle;
	run(m, 0.3f, {h, h, h, h});
	ASSERT_FALSE(m.state().on_ground);
	ASSERT_LT(m.state().position.z, -0.1f);
}

TEST(Multirotor, HoverThrottleBalancesTheWeight)
{
	MultirotorParams p = quad_x_params();
	p.mass = 2.f;
	p.hover_throttle = 0.4f;
	p.drag_linear = 0.f;
	p.drag_quadratic = 0.f;
	Multirotor m(p);
	lift_off(m);
	const float vz = m.state().velocity.z;
	run(m, 2.f, {0.4f, 0.4f, 0.4f, 0.4f});
	EXPECT_NEAR(m.state().acceleration.z, 0.f, 1e-3f);
	EXPECT_NEAR(m.state().velocity.z, vz, 0.01f);
	// Level hover: the accelerometer feels exactly the thrust, -g on z.
	const Vector3f f = m.specific_force();
	EXPECT_NEAR(f.z, -G, 0.01f);
	EXPECT_NEAR(f.x, 0.f, 1e-4f);
	EXPECT_NEAR(f.y, 0.f, 1e-4f);
}

TEST(Multirotor, FallsFreelyWithTheMotorsOff)
{
	MultirotorParams p = quad_x_params();
	p.drag_linear = 0.f;
	p.drag_quadratic = 0.f;
	Multirotor m(p);
	run(m, 1.f, {0.8f, 0.8f, 0.8f, 0.8f});
	ASSERT_LT(m.state().position.z, -2.f);
	run(m, 0.4f, {0.f, 0.f, 0.f, 0.f});
	ASSERT_FALSE(m.state().on_ground);
	EXPECT_NEAR(m.state().acceleration.z, G, 1e-3f);
	const Vector3f f = m.specific_force();
	EXPECT_NEAR(f.x, 0.f, 1e-3f);
	EXPECT_NEAR(f.y, 0.f, 1e-3f);
	EXPECT_NEAR(f.z, 0.f, 1e-3f);
}

TEST(Multirotor, GroundHoldsTheVehicleStillAndStopsALanding)
{
	Multirotor m;
	const float below_hover = m.params().hover_throttle * 0.9f;
	run(m, 3.f, {below_hover, below_hover, 0.f, below_hover});
	EXPECT_TRUE(m.state().on_ground);
	EXPECT_EQ(m.state().position.z, 0.f);
	EXPECT_EQ(m.state().velocity.x, 0.f);
	EXPECT_EQ(m.state().rates.x, 0.f);
	EXPECT_EQ(m.specific_force().z, -G);

	// Climb, cut the motors, fall back: it stops on the ground, never below
	// it and never up again.
	run(m, 1.f, {0.8f, 0.8f, 0.8f, 0.8f});
	ASSERT_LT(m.state().position.z, -1.f);
	bool landed = false;

	for (int i = 0; i < 4000; i++) {
		const float off[4] = {0.f, 0.f, 0.f, 0.f};
		m.step(DT, off, 4);
		ASSERT_LE(m.state().position.z, 0.f);

		if (landed) {
			ASSERT_EQ(m.state().position.z, 0.f);
			ASSERT_EQ(m.state().velocity.z, 0.f);
		}

		landed = landed || m.state().on_ground;
	}

	EXPECT_TRUE(landed);
}

// Raising one rotor above hover turns the body by its position and spin:
// front-right and rear-left spin counter-clockwise and yaw the body
// clockwise (positive).
TEST(Multirotor, EachRotorTurnsTheBodyItsWay)
{
	struct Case {
		unsigned rotor;
		int roll, pitch, yaw;
	};
	const Case cases[] = {
		{0, -1, +1, +1},
		{1, -1, -1, -1},
		{2, +1, -1, +1},
		{3, +1, +1, -1},
	};

	for (const Case &c : cases) {
		Multirotor m;
		lift_off(m);
		const Vector3f w0 = m.state().rates;
		const float h = m.params().hover_throttle;
		std::vector<float> u{h, h, h, h};
		u[c.rotor] = h + 0.1f;
		run(m, 0.05f, u);
		const Vector3f w = m.state().rates;
		const auto sign = [](float v) { return v > 1e-3f ? 1 : (v < -1e-3f ? -1 : 0); };
		EXPECT_EQ(sign(w.x - w0.x), c.roll) << "rotor " << c.rotor;
		EXPECT_EQ(sign(w.y - w0.y), c.pitch) << "rotor " << c.rotor;
		EXPECT_EQ(sign(w.z - w0.z), c.yaw) << "rotor " << c.rotor;
	}
}

// Gusts and a push, same seed: the same trace to the bit; another seed: not.
TEST(Multirotor, SameSeedRepeatsTheRunExactly)
{
	const auto trace = [](uint64_t seed) {
		Multirotor m(quad_x_params(), seed);
		m.set_wind(Vector3f{2.f, -1.f, 0.f});
		m.set_gusts(1.5f, 0.5f);
		std::vector<MultirotorState> out;
		run(m, 0.5f, {0.6f, 0.62f, 0.6f, 0.58f});
		m.push(Vector3f{0.f, 3.f, 0.f}, 0.2f);

		for (int i = 0; i < 1000; i++) {
			const float u[4] = {0.55f, 0.56f, 0.55f, 0.54f};
			m.step(DT, u, 4);
			out.push_back(m.state());
		}

		return out;
	};
	const std::vector<MultirotorState> a = trace(7), b = trace(7), c = trace(8);
	ASSERT_EQ(a.size(), b.size());
	EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(MultirotorState)), 0);
	EXPECT_NE(memcmp(a.data(), c.data(), a.size() * sizeof(MultirotorState)), 0);
}

TEST(Multirotor, APushMovesItAndWindDragsIt)
{
	Multirotor still, pushed, windy;
	lift_off(still);
	lift_off(pushed);
	lift_off(windy);
	pushed.push(Vector3f{0.f, 6.f, 0.f}, 0.1f);
	windy.set_wind(Vector3f{-5.f, 0.f, 0.f});
	const float h = still.params().hover_throttle;

	for (Multirotor *m : {&still, &pushed, &windy}) {
		run(*m, 0.5f, {h, h, h, h});
	}

	EXPECT_GT(pushed.state().velocity.y - still.state().velocity.y, 0.3f);
	EXPECT_LT(windy.state().velocity.x - still.state().velocity.x, -0.1f);
	// A force and the wind leave the attitude alone; only a moment turns it.
	EXPECT_EQ(memcmp(&pushed.state().rates, &still.state().rates, sizeof(Vector3f)), 0);
	EXPECT_EQ(memcmp(&windy.state().rates, &still.state().rates, sizeof(Vector3f)), 0);
}

TEST(Multirotor, APushWithAMomentTipsIt)
{
	Multirotor still, tipped;
	lift_off(still);
	lift_off(tipped);
	// 0.3 N m about x for 0.1 s: 0.03 N m s / 0.03 kg m^2 = about 1 rad/s.
	tipped.push(Vector3f{0.f, 0.f, 0.f}, 0.1f, Vector3f{0.3f, 0.f, 0.f});
	const float h = still.params().hover_throttle;
	run(still, 0.1f, {h, h, h, h});
	run(tipped, 0.1f, {h, h, h, h});
	EXPECT_NEAR(tipped.state().rates.x - still.state().rates.x, 1.f, 0.1f);
	EXPECT_NEAR(tipped.state().rates.y, still.state().rates.y, 1e-4f);
	EXPECT_GT(tipped.state().attitude.x, still.state().attitude.x + 0.01f);
}

} // namespace

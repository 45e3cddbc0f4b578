// The one-axis jerk-limited profile: limits and the exact end state over a
// table of moves, and axes stretched to finish together.

#include <VelocitySmoothing.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{

constexpr float DT = 0.002f;

struct Move {
	const char *name;
	float a0, v0, target;
	float jerk, accel, vel;
};

// From the start state, runs the re-planned profile until it is done (and a
// second longer), checking the limits at every step.
void run_move(const Move &m)
{
	SCOPED_TRACE(m.name);
	VelocitySmoothing traj(m.a0, m.v0, 0.f);
	traj.setMaxJerk(m.jerk);
	traj.setMaxAccel(m.accel);
	traj.setMaxVel(m.vel);
	traj.updateDurations(m.target);
	const float goal = std::max(-m.vel, std::min(m.vel, m.target));
	const float total = traj.getTotalTime();
	const float accel_bound = std::max(m.accel, std::fabs(m.a0)) * 1.0001f + 1e-5f;
	const float vel_bound = std::max(m.vel, std::fabs(m.v0));
	double x = 0.0;  // position by integrating the velocity
	float v_prev = m.v0;

	for (float t = DT; t < total + 1.f; t += DT) {
		traj.updateTraj(DT);
		ASSERT_LE(std::fabs(traj.getCurrentJerk()), m.jerk * 1.0001f) << t;
		ASSERT_LE(std::fabs(traj.getCurrentAcceleration()), accel_bound) << t;
		// Overshoot of the speed limit only from a start above it, and a
		// start accelerating past the target may pass it once.
		if (std::fabs(m.v0) <= m.vel && m.a0 == 0.f) {
			ASSERT_LE(std::fabs(traj.getCurrentVelocity()), vel_bound * 1.0001f + 1e-4f) << t;
		}
		x += 0.5 * (v_prev + traj.getCurrentVelocity()) * DT;
		v_prev = traj.getCurrentVelocity();
	}

	EXPECT_NEAR(traj.getCurrentVelocity(), goal, 1e-4f);
	EXPECT_EQ(traj.getCurrentAcceleration(), 0.f);
	EXPECT_EQ(traj.getCurrentJerk(), 0.f);
	EXPECT_NEAR(traj.getCurrentPosition(), x, 2e-3 * (1.0 + std::fabs(x)));  // position consistent with velocity
}

TEST(VelocitySmoothing, LimitsHoldAndTheTargetIsReachedExactly)
{
	const Move moves[] = {
		{"rest to 6 m/s, defaults", 0.f, 0.f, 6.f, 22.f, 8.f, 6.f},
		{"rest to -6 m/s", 0.f, 0.f, -6.f, 22.f, 8.f, 6.f},
		{"small step, no constant-acceleration phase", 0.f, 0.f, 0.5f, 22.f, 8.f, 6.f},
		{"target above the limit is clamped", 0.f, 0.f, 20.f, 22.f, 8.f, 6.f},
		{"reverse at full speed", 0.f, 5.f, -5.f, 10.f, 3.f, 6.f},
		{"while accelerating toward the target", 2.f, 1.f, 4.f, 8.f, 3.f, 6.f},
		{"accelerating away from the target", 2.f, 1.f, -2.f, 8.f, 3.f, 6.f},
		{"accelerating past a close target", 3.f, 0.f, 0.2f, 8.f, 3.f, 6.f},
		{"slow down from above the limit", 0.f, 8.f, 8.f, 5.f, 2.f, 6.f},
		{"soft limits", 0.f, -1.f, 2.f, 1.f, 0.5f, 3.f},
		{"stop", 0.f, 3.f, 0.f, 22.f, 8.f, 6.f},
	};

	for (const Move &m : moves) {
		run_move(m);
	}
}

TEST(VelocitySmoothing, FromRestToSixMetresPerSecondWithTheDefaults)
{
	VelocitySmoothing traj;
	traj.updateDurations(6.f);
	EXPECT_FLOAT_EQ(traj.getT1(), 8.f / 22.f);  // the acceleration saturates at 8
	EXPECT_FLOAT_EQ(traj.getT3(), 8.f / 22.f);
	// 6 m/s = 8 x (T1 + T2): the constant part takes the rest.
	EXPECT_NEAR(traj.getT2(), 6.f / 8.f - 8.f / 22.f, 1e-5f);
	traj.updateTraj(traj.getT1());
	EXPECT_FLOAT_EQ(traj.getCurrentAcceleration(), 8.f);
	traj.updateTraj(traj.getT2() + traj.getT3());
	EXPECT_FLOAT_EQ(traj.getCurrentVelocity(), 6.f);
	EXPECT_EQ(traj.getCurrentAcceleration(), 0.f);
}

TEST(VelocitySmoothing, SynchronisedAxesArriveTogether)
{
	struct Case {
		float targets[3];
		float v0[3];
	};
	const Case cases[] = {
		{{5.f, 1.f, -0.5f}, {0.f, 0.f, 0.f}},
		{{2.f, -2.f, 0.f}, {-1.f, 1.f, 0.5f}},
		{{0.3f, 3.f, 1.f}, {0.f, 0.f, 0.f}},
	};

	for (const Case &c : cases) {
		VelocitySmoothing axes[3];
		float longest = 0.f;

		for (int i = 0; i < 3; i++) {
			axes[i].reset(0.f, c.v0[i], 0.f);
			axes[i].setMaxJerk(10.f);
			axes[i].setMaxAccel(4.f);
			axes[i].updateDurations(c.targets[i]);
			longest = std::max(longest, axes[i].getTotalTime());
		}

		VelocitySmoothing::timeSynchronization(axes, 3);

		for (int i = 0; i < 3; i++) {
			EXPECT_NEAR(axes[i].getTotalTime(), longest, 1e-4f) << i;
		}

		// Every axis is still short of its target a little before the end,
		// and on it at the end.
		for (float t = DT; t < longest + 0.5f; t += DT) {
			for (int i = 0; i < 3; i++) {
				axes[i].updateTraj(DT);
				const float remaining = std::fabs(axes[i].getCurrentVelocity() - c.targets[i]);

				if (t < longest - 0.05f && std::fabs(c.targets[i] - c.v0[i]) > 0.f) {
					ASSERT_GT(remaining, 1e-4f) << "axis " << i << " arrived early at " << t;
				}

				if (t > longest) {
					ASSERT_LT(remaining, 1e-3f) << "axis " << i << " late at " << t;
				}
			}
		}
	}
}

} // namespace

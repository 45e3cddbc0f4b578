// The attitude and rate control laws closing the loop around a rigid body
// written here: inertia, gyroscopic coupling and a torque proportional to
// the normalized torque demand, integrated in double precision. A 30 deg
// roll step must settle without more than 5 % overshoot and without moving
// the heading.

#include <AttitudeControl.hpp>
#include <rate_control/RateControl.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace
{

using matrix::Quatf;
using matrix::Vector3f;

constexpr double DEG = M_PI / 180.;

struct RigidBody {
	// Inertia (kg m^2) and the torque (N m) of a full normalized demand per axis.
	const std::array<double, 3> inertia{0.01, 0.012, 0.02};
	const std::array<double, 3> torque_max{2.0, 2.4, 1.0};

	std::array<double, 4> q{1., 0., 0., 0.};   // body to earth, w x y z
	std::array<double, 3> w{0., 0., 0.};       // body rates, rad/s
	std::array<double, 3> w_dot{0., 0., 0.};

	void step(const Vector3f &torque_norm, double dt)
	{
		// Euler's equations: J w' = tau - w x (J w).
		const std::array<double, 3> Jw{inertia[0] * w[0], inertia[1] * w[1], inertia[2] * w[2]};
		const std::array<double, 3> gyro{w[1] * Jw[2] - w[2] * Jw[1], w[2] * Jw[0] - w[0] * Jw[2],
						 w[0] * Jw[1] - w[1] * Jw[0]};

		for (int i = 0; i < 3; i++) {
			const double tau = std::max(-1., std::min(1., double(torque_norm(i)))) * torque_max[i];
			w_dot[i] = (tau - gyro[i]) / inertia[i];
			w[i] += w_dot[i] * dt;
		}

		// q' = q (x) (0, w) / 2, then normalised.
		const std::array<double, 4> d{
			-q[1] * w[0] - q[2] * w[1] - q[3] * w[2],
			q[0] * w[0] + q[2] * w[2] - q[3] * w[1],
			q[0] * w[1] - q[1] * w[2] + q[3] * w[0],
			q[0] * w[2] + q[1] * w[1] - q[2] * w[0]};
		double n = 0.;

		for (int i = 0; i < 4; i++) {
			q[i] += 0.5 * d[i] * dt;
			n += q[i] * q[i];
		}

		for (double &c : q) {
			c /= std::sqrt(n);
		}
	}

	double roll() const { return std::atan2(2. * (q[0] * q[1] + q[2] * q[3]), 1. - 2. * (q[1] * q[1] + q[2] * q[2])); }
	double pitch() const { return std::asin(std::max(-1., std::min(1., 2. * (q[0] * q[2] - q[3] * q[1])))); }
	double yaw() const { return std::atan2(2. * (q[0] * q[3] + q[1] * q[2]), 1. - 2. * (q[2] * q[2] + q[3] * q[3])); }
	Quatf attitude() const { return Quatf(float(q[0]), float(q[1]), float(q[2]), float(q[3])); }
};

TEST(ClosedLoop, ThirtyDegreeRollStepSettlesWithoutOvershootAndHoldsYaw)
{
	// The default gains of both controllers.
	AttitudeControl attitude;
	attitude.setProportionalGain(Vector3f(6.5f, 6.5f, 2.8f), 0.4f);
	attitude.setRateLimit(Vector3f(220.f, 220.f, 200.f) * float(DEG));

	RateControl rate;
	rate.setGains(Vector3f(0.15f, 0.15f, 0.2f), Vector3f(0.2f, 0.2f, 0.1f), Vector3f(0.003f, 0.003f, 0.f));
	rate.setIntegratorLimit(Vector3f(0.3f, 0.3f, 0.3f));
	rate.setFeedForwardGain(Vector3f());

	RigidBody body;
	const double yaw0 = 0.5;
	body.q = {std::cos(yaw0 / 2.), 0., 0., std::sin(yaw0 / 2.)};

	// Roll 30 deg at the same heading.
	const double r = 30. * DEG;
	const Quatf q_yaw(float(std::cos(yaw0 / 2.)), 0.f, 0.f, float(std::sin(yaw0 / 2.)));
	const Quatf q_roll(float(std::cos(r / 2.)), float(std::sin(r / 2.)), 0.f, 0.f);
	attitude.setAttitudeSetpoint(q_yaw * q_roll, NAN);

	const double dt = 0.001;       // rate loop at 1 kHz
	const int attitude_every = 4;  // attitude loop at 250 Hz
	Vector3f rates_sp;
	double roll_max = 0., settled_at = -1., yaw_error_max = 0., pitch_max = 0.;

	for (int n = 0; n < 3000; n++) {
		if (n % attitude_every == 0) {
			rates_sp = attitude.update(body.attitude());
		}

		const Vector3f w(float(body.w[0]), float(body.w[1]), float(body.w[2]));
		const Vector3f w_dot(float(body.w_dot[0]), float(body.w_dot[1]), float(body.w_dot[2]));
		body.step(rate.update(w, rates_sp, w_dot, float(dt), false), dt);

		const double t = (n + 1) * dt;
		roll_max = std::max(roll_max, body.roll());
		pitch_max = std::max(pitch_max, std::fabs(body.pitch()));
		yaw_error_max = std::max(yaw_error_max, std::fabs(body.yaw() - yaw0));

		if (std::fabs(body.roll() - r) > 0.5 * DEG) {
			settled_at = -1.;

		} else if (settled_at < 0.) {
			settled_at = t;
		}
	}

	// Overshoot at most 5 % of the step (1.5 deg).
	EXPECT_LT(roll_max, r * 1.05);
	// Within 0.5 deg from 1 s on, and stays there.
	EXPECT_GT(settled_at, 0.);
	EXPECT_LT(settled_at, 1.0);
	EXPECT_NEAR(body.roll(), r, 0.1 * DEG);
	// The heading and pitch stay put.
	EXPECT_LT(yaw_error_max, 0.5 * DEG);
	EXPECT_LT(pitch_max, 0.5 * DEG);
	RecordProperty("roll_max_deg", std::to_string(roll_max / DEG));
	RecordProperty("settled_s", std::to_string(settled_at));
}

} // namespace

// The control law flying a point mass: the thrust vector accelerates the
// mass (the hover thrust holds one g against gravity), with the attitude
// taken as reached at once. A 10 m step in position must settle with a
// bounded overshoot, the velocity setpoint within the speed limits and the
// speed itself close to them. With the default gains the horizontal loop
// overshoots by about a tenth of the step on such an ideal vehicle (the
// velocity integrator's zero lies below the slow pole), the vertical one not
// at all; the bounds below leave a small margin on that.
#include "default_control.h"

#include <PositionControl.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{

using matrix::Vector3f;

constexpr double G = 9.80665;
constexpr double DT = 0.01;  // s, the rate of the position estimate

struct PointMass {
	double p[3]{}, v[3]{}, a[3]{};
	// The thrust that actually holds the mass in hover.
	double hover_thrust{0.5};

	void step(const float thrust[3])
	{
		for (int i = 0; i < 3; i++) {
			a[i] = thrust[i] * G / hover_thrust + (i == 2 ? G : 0.);
			v[i] += a[i] * DT;
			p[i] += v[i] * DT;
		}
	}
};

struct Flight {
	double max_overshoot{0.};       // m beyond the target, along the step
	double max_speed_sp_xy{0.};     // m/s, of the velocity setpoint
	double max_climb_sp{0.};        // m/s upward, of the velocity setpoint
	double max_sink_sp{0.};         // m/s downward, of the velocity setpoint
	double max_speed_xy{0.};        // m/s
	double max_climb{0.};           // m/s upward
	double max_sink{0.};            // m/s downward
	double settled_after{-1.};      // s after which the error stayed below 0.1 m
	double final_error{0.};         // m
};

// Flies from rest at the origin to `target` for `seconds`.
Flight fly(const Vector3f &target, double model_hover, double seconds)
{
	PositionControl control;
	set_default_gains_and_limits(control);

	PointMass mass;
	mass.hover_thrust = model_hover;
	trajectory_setpoint_s sp = PositionControl::empty_trajectory_setpoint;
	target.copyTo(sp.position);
	sp.yaw = 0.f;

	const Vector3f direction = target.normalized();
	Flight f;
	const int steps = static_cast<int>(seconds / DT);

	for (int n = 0; n < steps; n++) {
		control.setState({Vector3f(mass.p[0], mass.p[1], mass.p[2]), Vector3f(mass.v[0], mass.v[1], mass.v[2]),
				  Vector3f(mass.a[0], mass.a[1], mass.a[2]), 0.f});
		control.setInputSetpoint(sp);
		EXPECT_TRUE(control.update(static_cast<float>(DT)));
		vehicle_local_position_setpoint_s out{};
		control.getLocalPositionSetpoint(out);
		mass.step(out.thrust);
		f.max_speed_sp_xy = std::max(f.max_speed_sp_xy, static_cast<double>(std::hypot(out.vx, out.vy)));
		f.max_climb_sp = std::max(f.max_climb_sp, -static_cast<double>(out.vz));
		f.max_sink_sp = std::max(f.max_sink_sp, static_cast<double>(out.vz));

		const Vector3f p(mass.p[0], mass.p[1], mass.p[2]);
		const double along = (p - target).dot(direction);
		f.max_overshoot = std::max(f.max_overshoot, along);
		f.max_speed_xy = std::max(f.max_speed_xy, std::hypot(mass.v[0], mass.v[1]));
		f.max_climb = std::max(f.max_climb, -mass.v[2]);
		f.max_sink = std::max(f.max_sink, mass.v[2]);
		const double error = (p - target).norm();

		if (error >= 0.1) {
			f.settled_after = -1.;

		} else if (f.settled_after < 0.) {
			f.settled_after = n * DT;
		}

		f.final_error = error;
	}

	return f;
}

TEST(PositionControlClosedLoop, StepsSettleWithinTheSpeedLimits)
{
	struct Case {
		const char *name;
		Vector3f target;
		double model_hover;  // the thrust that really holds the mass
		double seconds;
		double overshoot;    // m, bound
		double settle;       // s, bound for staying within 0.1 m
		bool reaches_xy_limit;
	};
	const Case cases[] = {
		{"10 m north", {10.f, 0.f, 0.f}, 0.5, 20., 1.1, 9., false},
		{"10 m up, the vehicle needs 0.6 to hover, not 0.5", {0.f, 0.f, -10.f}, 0.6, 20., 0.05, 9., false},
		{"10 m down", {0.f, 0.f, 10.f}, 0.5, 20., 0.05, 10., false},
		{"60 m north-east and 10 m down: reaches the horizontal limit", {42.426f, 42.426f, 10.f}, 0.5, 40., 1.2, 20., true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const Flight f = fly(c.target, c.model_hover, c.seconds);
		EXPECT_LT(f.max_overshoot, c.overshoot);
		EXPECT_GE(f.settled_after, 0.);
		EXPECT_LT(f.settled_after, c.settle);
		EXPECT_LT(f.final_error, 0.02);

		// The setpoint keeps the limits; the speed overshoots it a little.
		EXPECT_LE(f.max_speed_sp_xy, 12. + 1e-4);
		EXPECT_LE(f.max_climb_sp, 3. + 1e-4);
		EXPECT_LE(f.max_sink_sp, 1.5 + 1e-4);
		EXPECT_LE(f.max_speed_xy, 12. * 1.1);
		EXPECT_LE(f.max_climb, 3. * 1.1);
		EXPECT_LE(f.max_sink, 1.5 * 1.1);

		if (c.reaches_xy_limit) {
			EXPECT_GT(f.max_speed_sp_xy, 12. - 1e-3);
			EXPECT_GT(f.max_speed_xy, 11.5);
		}

		// Horizontal steps hold the height, vertical ones do not drift sideways.
		if (c.target(2) == 0.f) {
			EXPECT_LT(std::max(f.max_climb, f.max_sink), 0.05);
		}

		if (c.target.xy().norm() == 0.f) {
			EXPECT_LT(f.max_speed_xy, 1e-6);
		}
	}
}

} // namespace

// The attitude control law against a reference written with rotation
// matrices in double precision: the tilt is the rotation of the thrust axis
// onto the desired one (Rodrigues), the yaw weight scales the angle of the
// remaining rotation about that axis, and the error is the axis-angle of the
// rotation from the attitude to the weighted setpoint.

#include <AttitudeControl.hpp>
#include <AttitudeControlMath.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace
{

using matrix::Quatf;
using matrix::Vector3f;

constexpr double DEG = M_PI / 180.;

using V3 = std::array<double, 3>;
using M3 = std::array<V3, 3>;

M3 mul(const M3 &a, const M3 &b)
{
	M3 r{};

	for (int i = 0; i < 3; i++) {
		for (int j = 0; j < 3; j++) {
			for (int k = 0; k < 3; k++) {
				r[i][j] += a[i][k] * b[k][j];
			}
		}
	}

	return r;
}

M3 transpose(const M3 &a)
{
	M3 r{};

	for (int i = 0; i < 3; i++) {
		for (int j = 0; j < 3; j++) {
			r[i][j] = a[j][i];
		}
	}

	return r;
}

V3 column(const M3 &a, int j) { return {a[0][j], a[1][j], a[2][j]}; }
V3 cross(const V3 &a, const V3 &b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
double dot(const V3 &a, const V3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const V3 &a) { return std::sqrt(dot(a, a)); }

// Rotation by `angle` about the unit `axis` (Rodrigues).
M3 rotation(const V3 &axis, double angle)
{
	const double c = std::cos(angle), s = std::sin(angle), t = 1. - c;
	const double x = axis[0], y = axis[1], z = axis[2];
	return M3{V3{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
		  V3{t * x * y + s * z, t * y * y + c, t * y * z - s * x},
		  V3{t * x * z - s * y, t * y * z + s * x, t * z * z + c}};
}

// Body to earth for yaw, pitch, roll applied in that order.
M3 from_euler(double roll, double pitch, double yaw)
{
	return mul(rotation({0, 0, 1}, yaw), mul(rotation({0, 1, 0}, pitch), rotation({1, 0, 0}, roll)));
}

// Angle in [0, pi] and unit axis of a rotation matrix. Near pi the axis
// comes from the symmetric part; its sign is then chosen with the first
// clearly non-zero component positive.
void axis_angle(const M3 &r, double &angle, V3 &axis)
{
	const double c = std::max(-1., std::min(1., (r[0][0] + r[1][1] + r[2][2] - 1.) / 2.));
	const V3 skew{r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1]};
	const double s = norm(skew) / 2.;
	angle = std::atan2(s, c);

	if (s > 1e-4) {
		axis = {skew[0] / (2. * s), skew[1] / (2. * s), skew[2] / (2. * s)};
		return;
	}

	if (c > 0.) {
		axis = {1, 0, 0};
		return;
	}

	// (R + I) / 2 = a a^T at an angle of pi: take the largest column.
	int k = 0;

	for (int i = 1; i < 3; i++) {
		if (r[i][i] > r[k][k]) {
			k = i;
		}
	}

	V3 a{(r[0][k] + (k == 0)) / 2., (r[1][k] + (k == 1)) / 2., (r[2][k] + (k == 2)) / 2.};
	const double n = norm(a);
	axis = {a[0] / n, a[1] / n, a[2] / n};

	for (int i = 0; i < 3; i++) {
		if (std::fabs(axis[i]) > 1e-6) {
			if (axis[i] < 0.) {
				axis = {-axis[0], -axis[1], -axis[2]};
			}

			break;
		}
	}
}

// Unit quaternion of a rotation matrix, through its axis and angle.
Quatf to_quat(const M3 &r)
{
	double angle;
	V3 axis;
	axis_angle(r, angle, axis);
	const double s = std::sin(angle / 2.);
	return Quatf(float(std::cos(angle / 2.)), float(s * axis[0]), float(s * axis[1]), float(s * axis[2]));
}

// The reference rate setpoint (before limits) of attitude R for setpoint Rd.
V3 reference_rates(const M3 &R, const M3 &Rd, const V3 &gain, double yaw_weight)
{
	const V3 ez = column(R, 2), ezd = column(Rd, 2);
	const V3 c = cross(ez, ezd);
	const double tilt = std::atan2(norm(c), dot(ez, ezd));
	M3 Rd_red;
	bool full_attitude = false;

	if (norm(c) < 1e-9) {
		// Parallel: no tilt. Opposite: any horizontal axis would do, so
		// there is no preferred tilt and the full setpoint is used.
		full_attitude = dot(ez, ezd) < 0.;
		Rd_red = R;

	} else {
		const V3 axis{c[0] / norm(c), c[1] / norm(c), c[2] / norm(c)};
		const double s = std::sin(tilt / 2.);
		full_attitude = std::fabs(s * axis[0]) > 0.99999 || std::fabs(s * axis[1]) > 0.99999;
		Rd_red = mul(rotation(axis, tilt), R);
	}

	M3 Rw = Rd;

	if (!full_attitude) {
		// What remains is a rotation about body z by psi; keep its weighted part.
		const M3 mix = mul(transpose(Rd_red), Rd);
		const double psi = std::atan2(mix[1][0], mix[0][0]);
		Rw = mul(Rd_red, rotation({0, 0, 1}, yaw_weight * psi));
	}

	double angle;
	V3 axis;
	axis_angle(mul(transpose(R), Rw), angle, axis);
	const double e = 2. * std::sin(angle / 2.);
	return {e * axis[0] * gain[0], e * axis[1] * gain[1], e * axis[2] * gain[2] / (yaw_weight > 0.0001 ? yaw_weight : 1.)};
}

struct Attitude {
	double roll, pitch, yaw; // degrees
};

struct Case {
	const char *name;
	Attitude now, setpoint;
};

const Case CASES[] = {
	{"at the setpoint", {10, -20, 30}, {10, -20, 30}},
	{"pure roll", {0, 0, 0}, {30, 0, 0}},
	{"pure pitch", {0, 0, 0}, {0, -25, 0}},
	{"pure yaw", {0, 0, 0}, {0, 0, 57.29578}},
	{"yaw 179", {0, 0, 0}, {0, 0, 179}},
	{"yaw 179 the other way", {0, 0, 0}, {0, 0, -179}},
	{"across the heading wrap", {0, 0, 178}, {0, 0, -177}},
	{"across the heading wrap the other way, tilted", {3, -2, -179}, {10, 5, 176}},
	{"tilt and yaw", {5, 10, -40}, {-15, 20, 60}},
	{"roll 180", {0, 0, 0}, {180, 0, 0}},
	{"pitch 180 from a heading", {0, 0, 30}, {0, 180, 30}},
	{"roll 179.9", {0, 0, 0}, {179.9, 0, 0}},
	{"roll 179 with yaw", {0, 0, 0}, {179, 0, 45}},
	{"inverted to level", {180, 0, 0}, {0, 0, 0}},
	{"pitch 90 (gimbal lock)", {0, 89.999, 0}, {0, 90, 20}},
	{"pitch -90 neighbour", {0, -89.9, 10}, {5, -89.5, -10}},
	{"through the gimbal lock", {0, 85, 0}, {0, 95, 0}},
	{"gimbal lock roll and yaw", {30, 90, -30}, {0, 88, 0}},
};

TEST(AttitudeControl, RatesMatchTheReferenceForATableOfAttitudes)
{
	const double weights[] = {0.4, 0., 1., 0.7};
	const V3 gain{6.5, 5.5, 2.8};

	for (double w : weights) {
		AttitudeControl control;
		control.setProportionalGain(Vector3f(float(gain[0]), float(gain[1]), float(gain[2])), float(w));
		control.setRateLimit(Vector3f(100.f, 100.f, 100.f));

		for (const Case &c : CASES) {
			SCOPED_TRACE(std::string(c.name) + ", yaw weight " + std::to_string(w));
			const M3 R = from_euler(c.now.roll * DEG, c.now.pitch * DEG, c.now.yaw * DEG);
			const M3 Rd = from_euler(c.setpoint.roll * DEG, c.setpoint.pitch * DEG, c.setpoint.yaw * DEG);
			control.setAttitudeSetpoint(to_quat(Rd), NAN);
			const Vector3f rates = control.update(to_quat(R));
			const V3 expected = reference_rates(R, Rd, gain, w);

			for (int a = 0; a < 3; a++) {
				EXPECT_NEAR(rates(a), expected[a], 2e-3 * (1. + std::fabs(expected[a]))) << "axis " << a;
			}
		}
	}
}

TEST(AttitudeControl, EitherSignOfTheQuaternionsGivesTheSameRates)
{
	// q and -q are the same attitude. A stick yaw setpoint wrapping from
	// +pi to -pi flips the sign of its quaternion while the rotation moves
	// on smoothly, so the rates must not see the sign of either quaternion.
	AttitudeControl control;
	control.setProportionalGain(Vector3f(6.5f, 6.5f, 2.8f), 0.4f);
	control.setRateLimit(Vector3f(100.f, 100.f, 100.f));
	const Quatf q = to_quat(from_euler(2. * DEG, -1. * DEG, 178. * DEG));
	const Quatf qd = to_quat(from_euler(0., 0., -175. * DEG));
	control.setAttitudeSetpoint(qd, 2.618f);
	const Vector3f expected = control.update(q);
	// The setpoint leads by 7 deg: a yaw rate above the feed-forward alone.
	EXPECT_GT(expected(2), 2.618f);

	const Quatf pairs[][2] = {{q, -qd}, {-q, qd}, {-q, -qd}};

	for (const auto &p : pairs) {
		control.setAttitudeSetpoint(p[1], 2.618f);
		const Vector3f rates = control.update(p[0]);

		for (int a = 0; a < 3; a++) {
			EXPECT_NEAR(rates(a), expected(a), 1e-5) << "axis " << a;
		}
	}
}

TEST(AttitudeControl, YawWeightSetsTheYawDemand)
{
	// A pure 1 rad yaw error: the weighted rotation is w rad, and the yaw
	// gain divided by w gives (P / w) 2 sin(w / 2).
	struct Case {
		float weight;
		double expected;
	};
	const Case cases[] = {
		{0.4f, 2.8 / 0.4 * 2. * std::sin(0.2)},     // about 2.78 rad/s
		{1.f, 2.8 * 2. * std::sin(0.5)},
		{0.f, 0.},                                   // no yaw demanded, gain undivided
		{1.5f, 2.8 * 2. * std::sin(0.5)},            // weight clamped to 1
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.weight);
		AttitudeControl control;
		control.setProportionalGain(Vector3f(6.5f, 6.5f, 2.8f), c.weight);
		control.setRateLimit(Vector3f(3.8397f, 3.8397f, 3.4907f));
		control.setAttitudeSetpoint(Quatf(matrix::AxisAnglef(Vector3f(0.f, 0.f, 1.f), 1.f)), NAN);
		const Vector3f rates = control.update(Quatf());
		EXPECT_NEAR(rates(0), 0., 1e-6);
		EXPECT_NEAR(rates(1), 0., 1e-6);
		EXPECT_NEAR(rates(2), c.expected, 1e-5);
	}
}

TEST(AttitudeControl, FeedForwardIsEarthYawAndLimitsClampEachAxis)
{
	AttitudeControl control;
	control.setProportionalGain(Vector3f(6.5f, 6.5f, 2.8f), 0.4f);
	control.setRateLimit(Vector3f(1.f, 2.f, 1.5f));

	// At the setpoint, tilted: the earth z rate shows on body y and z.
	const M3 R = from_euler(0., 30. * DEG, 0.);
	control.setAttitudeSetpoint(to_quat(R), 0.5f);
	Vector3f rates = control.update(to_quat(R));
	// Earth z in body axes is the third row of R.
	EXPECT_NEAR(rates(0), 0.5 * R[2][0], 1e-5);
	EXPECT_NEAR(rates(1), 0.5 * R[2][1], 1e-5);
	EXPECT_NEAR(rates(2), 0.5 * R[2][2], 1e-5);

	// A non-finite feed-forward is skipped.
	control.setAttitudeSetpoint(to_quat(R), std::numeric_limits<float>::infinity());
	rates = control.update(to_quat(R));
	EXPECT_NEAR(rates.norm(), 0., 1e-5);

	// Large errors: each axis at its own limit, with the reference's sign.
	const M3 Rd = from_euler(-60. * DEG, 60. * DEG, -90. * DEG);
	control.setAttitudeSetpoint(to_quat(Rd), NAN);
	rates = control.update(Quatf());
	const V3 raw = reference_rates(from_euler(0., 0., 0.), Rd, {6.5, 6.5, 2.8}, 0.4);
	const float limit[3] = {1.f, 2.f, 1.5f};

	for (int a = 0; a < 3; a++) {
		ASSERT_GT(std::fabs(raw[a]), limit[a]) << "axis " << a;
		EXPECT_FLOAT_EQ(rates(a), std::copysign(limit[a], raw[a])) << "axis " << a;
	}
}

TEST(AttitudeControl, HeadingResetMovesTheSetpointWithTheEstimate)
{
	AttitudeControl control;
	control.setProportionalGain(Vector3f(6.5f, 6.5f, 2.8f), 0.4f);
	control.setRateLimit(Vector3f(10.f, 10.f, 10.f));
	const M3 R = from_euler(10. * DEG, -5. * DEG, 20. * DEG);
	const M3 Rd = from_euler(0., 15. * DEG, 50. * DEG);
	control.setAttitudeSetpoint(to_quat(Rd), NAN);
	const Vector3f before = control.update(to_quat(R));

	// The estimate jumps by 0.1 rad of yaw; the setpoint follows, so the
	// demanded rates stay the same.
	const M3 jump = rotation({0, 0, 1}, 0.1);
	control.adaptAttitudeSetpoint(to_quat(jump));
	const Vector3f after = control.update(to_quat(mul(jump, R)));

	for (int a = 0; a < 3; a++) {
		EXPECT_NEAR(after(a), before(a), 1e-4) << "axis " << a;
	}
}

TEST(AttitudeControlMath, TiltIsTurnedIntoTheCurrentHeadingFrame)
{
	// Stick tilt of 20 deg to the right (roll) with the yaw setpoint at 0
	// but the vehicle heading 90 deg away: seen from the vehicle, the tilt
	// must still be to its right of the yaw setpoint frame, i.e. the tilt
	// axis is turned by the heading error.
	struct Case {
		double heading, yaw_sp;
	};
	const Case cases[] = {{90, 0}, {-45, 30}, {0, 0}, {170, -170}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.heading);
		Quatf tilt = to_quat(rotation({1, 0, 0}, 20. * DEG));
		const Quatf att = to_quat(from_euler(0., 0., c.heading * DEG));
		const Quatf yaw_sp = to_quat(rotation({0, 0, 1}, c.yaw_sp * DEG));
		AttitudeControlMath::correctTiltSetpointForYawError(tilt, att, yaw_sp);

		// The tilt then points the thrust axis like the stick tilt turned by
		// the heading error (heading - yaw setpoint) about z.
		const M3 turned = mul(rotation({0, 0, 1}, (c.heading - c.yaw_sp) * DEG), rotation({1, 0, 0}, 20. * DEG));
		const Vector3f z = tilt.dcm_z();

		for (int a = 0; a < 3; a++) {
			EXPECT_NEAR(z(a), turned[a][2], 1e-5) << "axis " << a;
		}

		// And it stays a pure tilt (no rotation about z).
		EXPECT_NEAR(tilt(3), 0., 1e-6);
	}
}

} // namespace

// Rotation types against reference rotations computed by scipy, plus the
// special cases: gimbal lock, opposite vectors, canonical forms, wrapping.

#include <gtest/gtest.h>

#include <cfloat>

#include <matrix/math.hpp>

#include "matrix_expect.h"
#include "scipy_rotation_cases.h"

using namespace matrix;
using matrix_test::Near;

namespace
{

constexpr double kTol = 2e-6; // single precision on unit-sized values

Quatf quat(const double q[4])
{
	return Quatf(float(q[0]), float(q[1]), float(q[2]), float(q[3]));
}

Eulerf euler(const double e[3])
{
	return Eulerf(float(e[0]), float(e[1]), float(e[2]));
}

Dcmf dcm(const double d[9])
{
	float f[9];

	for (int i = 0; i < 9; i++) {
		f[i] = float(d[i]);
	}

	return Dcmf(f);
}

Vector3f vec3(const double v[3])
{
	return Vector3f(float(v[0]), float(v[1]), float(v[2]));
}

float math_clamp(float x)
{
	return x > 1.f ? 1.f : (x < -1.f ? -1.f : x);
}

// q and -q are the same rotation: compare canonical forms.
::testing::AssertionResult SameRotation(const Quatf &q, const double ref[4], double tol)
{
	return Near(q.canonical(), quat(ref).canonical(), tol);
}

} // namespace

TEST(RotationReference, EulerToQuaternionMatrixAndAxisAngle)
{
	const Vector3f v = vec3(scipy_ref::test_vector);

	for (const auto &c : scipy_ref::euler_cases) {
		SCOPED_TRACE(testing::Message() << "euler " << c.euler[0] << " " << c.euler[1] << " " << c.euler[2]);
		const Eulerf e = euler(c.euler);

		const Quatf q(e);
		EXPECT_TRUE(SameRotation(q, c.q, kTol));
		EXPECT_NEAR(q.norm(), 1.f, 1e-6f);

		const Dcmf R(e);
		EXPECT_TRUE(Near(R, c.dcm, kTol));
		EXPECT_TRUE(Near(Dcmf(q), c.dcm, kTol));

		// The rotation vector of the canonical quaternion has angle <= pi, as scipy's.
		EXPECT_TRUE(Near(AxisAnglef(q.canonical()), c.rotvec, 1e-5));

		EXPECT_TRUE(Near(R * v, c.rotated, 1e-5));
		EXPECT_TRUE(Near(q.rotateVector(v), c.rotated, 1e-5));
		EXPECT_TRUE(Near(q.rotateVectorInverse(v), c.rotated_inverse, 1e-5));
		EXPECT_TRUE(Near(Dcmf(q).transpose() * v, c.rotated_inverse, 1e-5));

		// dcm_z is the third column of the matrix.
		EXPECT_TRUE(Near(q.dcm_z(), {c.dcm[2], c.dcm[5], c.dcm[8]}, kTol));

		// And back: the angles are recovered (pitch stays inside +-1.5 rad here).
		EXPECT_TRUE(Near(Eulerf(q), c.euler, 1e-5));
	}
}

TEST(RotationReference, MatrixToEulerAndQuaternion)
{
	for (const auto &c : scipy_ref::dcm_cases) {
		SCOPED_TRACE(testing::Message() << "dcm " << c.dcm[0] << " " << c.dcm[1] << " " << c.dcm[2]);
		const Dcmf R = dcm(c.dcm);
		const Quatf q(R);
		EXPECT_TRUE(SameRotation(q, c.q, kTol));

		// Euler angles are compared through the rotation they describe, since
		// half turns have two equivalent angle sets.
		const Eulerf e(R);
		EXPECT_TRUE(Near(Dcmf(e), c.dcm, 1e-5));
		EXPECT_TRUE(Near(Dcmf(euler(c.euler)), c.dcm, 1e-5));

		if (std::fabs(c.euler[1]) < 1.5 && std::fabs(std::fabs(c.euler[0]) - M_PI) > 1e-3
		    && std::fabs(std::fabs(c.euler[2]) - M_PI) > 1e-3) {
			EXPECT_TRUE(Near(e, c.euler, 1e-5));
		}

		EXPECT_TRUE(Near(AxisAnglef(R), AxisAnglef(q), 1e-5));
	}
}

TEST(RotationReference, HamiltonProductComposesLikeScipy)
{
	for (const auto &c : scipy_ref::product_cases) {
		const Quatf p = quat(c.p);
		const Quatf q = quat(c.q);
		EXPECT_TRUE(SameRotation(p * q, c.pq, kTol));

		// Matrices compose the same way.
		EXPECT_TRUE(Near(Dcmf(p) * Dcmf(q), Dcmf(p * q), 1e-5));

		Quatf r = p;
		r *= q;
		EXPECT_TRUE(SameRotation(r, c.pq, kTol));

		// The inverse undoes the rotation.
		EXPECT_TRUE(Near(p * p.inversed(), Quatf(), 1e-6));
	}
}

TEST(RotationReference, AxisAngleToQuaternion)
{
	for (const auto &c : scipy_ref::rotvec_cases) {
		SCOPED_TRACE(testing::Message() << "rotvec " << c.rotvec[0] << " " << c.rotvec[1] << " " << c.rotvec[2]);
		const AxisAnglef aa = vec3(c.rotvec);
		const Quatf q(aa);
		EXPECT_TRUE(SameRotation(q, c.q, kTol));
		EXPECT_TRUE(Near(AxisAnglef(q), c.rotvec, 1e-5));
		EXPECT_TRUE(Near(Dcmf(aa), Dcmf(q), kTol));

		// rotate() applies the axis-angle after the current rotation.
		Quatf r(Eulerf(0.1f, -0.2f, 0.3f));
		const Quatf before = r;
		r.rotate(aa);
		EXPECT_TRUE(Near(r, q * before, 1e-6));
	}
}

TEST(Rotation, AxisAngleAccessorsAndSmallAngles)
{
	const AxisAnglef aa(Vector3f(0.f, 0.f, 2.f), 0.5f);
	EXPECT_TRUE(Near(aa, {0, 0, 0.5}, 0));
	EXPECT_FLOAT_EQ(aa.angle(), 0.5f);
	EXPECT_TRUE(Near(aa.axis(), {0, 0, 1}, 0));
	EXPECT_TRUE(Near(AxisAnglef().axis(), {1, 0, 0}, 0));

	// Below 1e-10 the vector part is scaled by 2 sign(w); sign(0) is 0.
	EXPECT_TRUE(Near(AxisAnglef(Quatf(-1.f, 1e-11f, 0.f, 0.f)), {-2e-11, 0, 0}, 1e-16));
	EXPECT_TRUE(Near(AxisAnglef(Quatf(0.f, 0.f, 0.f, 0.f)), {0, 0, 0}, 0));
	EXPECT_TRUE(Near(Quatf(AxisAnglef(1e-11f, 0.f, 0.f)), Quatf(), 0));
}

TEST(Rotation, DefaultsAreIdentity)
{
	EXPECT_TRUE(Near(Quatf(), {1, 0, 0, 0}, 0));
	EXPECT_TRUE(Near(Dcmf(), eye<float, 3>(), 0));
	EXPECT_TRUE(Near(Eulerf(), {0, 0, 0}, 0));
	EXPECT_TRUE(Near(Dcmf(Quatf()), eye<float, 3>(), 0));
}

TEST(Rotation, GimbalLockFoldsRollIntoYaw)
{
	struct Case {
		float roll, pitch, yaw;
		float yaw_expected; // with roll 0
	};
	const Case cases[] = {
		{0.3f, float(M_PI_2), 0.5f, 0.5f - 0.3f},    // pitch +90: only yaw - roll is observable
		{0.0f, float(M_PI_2), -1.0f, -1.0f},
		{0.3f, float(-M_PI_2), 0.5f, 0.5f + 0.3f},   // pitch -90: yaw + roll
		{-0.2f, float(-M_PI_2), 2.0f, 2.0f - 0.2f},
	};

	for (const Case &c : cases) {
		const Dcmf R(Eulerf(c.roll, c.pitch, c.yaw));
		const Eulerf e(R);
		EXPECT_FLOAT_EQ(e.phi(), 0.f);
		EXPECT_NEAR(e.theta(), c.pitch, 1e-3f);
		EXPECT_NEAR(e.psi(), c.yaw_expected, 1e-3f);
		// The folded angles describe the same rotation.
		EXPECT_TRUE(Near(Dcmf(e), R, 1e-3));
	}
}

TEST(Rotation, EulerFromSlightlyOverRangeMatrixIsFinite)
{
	// Rounding can push |dcm(2,0)| a little above 1; pitch must not become NaN.
	for (const float over : {1.0000001f, 1.000001f, -1.0000001f, -1.000001f}) {
		Dcmf R(Eulerf(0.f, over > 0 ? -float(M_PI_2) : float(M_PI_2), 0.f));
		R(2, 0) = over;
		const Eulerf e(R);
		EXPECT_TRUE(e.isAllFinite()) << over;
		EXPECT_FLOAT_EQ(e.theta(), over > 0 ? -float(M_PI_2) : float(M_PI_2));
	}
}

TEST(Rotation, ShortestArc)
{
	struct Case {
		float src[3], dst[3];
		float q[4];
	};
	const float h = float(M_SQRT1_2);
	const Case cases[] = {
		// Opposite vectors use an auxiliary axis along the smallest component.
		{{1, 0, 0}, {-1, 0, 0}, {0, 0, -1, 0}},   // x: axis z -> half turn about -y
		{{0, 1, 0}, {0, -1, 0}, {0, 1, 0, 0}},    // |x| = |z|: axis z -> half turn about x
		{{0, 0, 2}, {0, 0, -3}, {0, -1, 0, 0}},   // |y| <= |x|, |y| < |z|: axis y
		{{1, 1, 0}, {-1, -1, 0}, {0, h, -h, 0}},   // z smallest -> axis z
		// Ordinary cases.
		{{1, 0, 0}, {0, 1, 0}, {h, 0, 0, h}},
		{{0, 0, 5}, {0, 0, 0.5f}, {1, 0, 0, 0}},
	};

	for (const Case &c : cases) {
		const Quatf q(Vector3f(c.src), Vector3f(c.dst));
		EXPECT_TRUE(Near(q, c.q, 1e-6)) << c.src[0] << " " << c.src[1] << " " << c.src[2];
		EXPECT_NEAR(q.norm(), 1.f, 1e-6f);
		// The result takes the direction of src onto that of dst.
		EXPECT_TRUE(Near(q.rotateVector(Vector3f(c.src).unit()), Vector3f(c.dst).unit(), 1e-6));
	}
}

TEST(Rotation, ShortestArcOfRandomPairsIsMinimal)
{
	for (const auto &c : scipy_ref::euler_cases) {
		const Vector3f src = vec3(scipy_ref::test_vector);
		const Vector3f dst = vec3(c.rotated) * 2.f;
		const Quatf q(src, dst);
		EXPECT_TRUE(Near(q.rotateVector(src.unit()), dst.unit(), 1e-5));
		// Shortest arc: the rotation axis is perpendicular to both vectors and
		// the angle is the angle between them.
		const AxisAnglef aa(q);
		const float angle = std::acos(math_clamp(src.unit().dot(dst.unit())));
		EXPECT_NEAR(aa.angle(), angle, 1e-3f);
		EXPECT_NEAR(aa.dot(src), 0.f, 1e-5f);
		EXPECT_NEAR(aa.dot(dst), 0.f, 1e-5f);
	}
}

TEST(Rotation, Canonical)
{
	struct Case {
		float in[4], out[4];
	};
	const Case cases[] = {
		{{-0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, -0.5f, -0.5f}},
		{{0, -1, 0, 0}, {0, 1, 0, 0}},
		{{0, 0, 0, -1}, {0, 0, 0, 1}},
		{{1e-8f, -1e-8f, -0.6f, 0.8f}, {-1e-8f, 1e-8f, 0.6f, -0.8f}}, // w below FLT_EPSILON is skipped
		{{0.5f, -0.5f, 0.5f, -0.5f}, {0.5f, -0.5f, 0.5f, -0.5f}},
		{{0, 0, 0, 0}, {0, 0, 0, 0}},
	};

	for (const Case &c : cases) {
		EXPECT_TRUE(Near(Quatf(c.in).canonical(), c.out, 0));
		Quatf q(c.in);
		q.canonicalize();
		EXPECT_TRUE(Near(q, c.out, 0));
	}
}

TEST(Rotation, InverseOfNonUnitQuaternion)
{
	const Quatf q(2.f, 0.f, 0.f, 2.f); // norm 2*sqrt(2): a quarter turn about z, scaled
	EXPECT_TRUE(Near(q.inversed(), {0.25, 0, 0, -0.25}, 1e-7));
	EXPECT_TRUE(Near(q * q.inversed(), Quatf(), 1e-6));
	// Rotation with q^-1 is a pure rotation whatever the norm.
	EXPECT_TRUE(Near(q.rotateVector(Vector3f(1.f, 0.f, 0.f)), {0, 1, 0}, 1e-6));
	EXPECT_TRUE(Near(q.rotateVectorInverse(Vector3f(1.f, 0.f, 0.f)), {0, -1, 0}, 1e-6));
	Quatf p = q;
	p.invert();
	EXPECT_TRUE(Near(p, q.inversed(), 0));
}

TEST(Rotation, DoublePrecision)
{
	const Eulerd e(0.1, -0.4, 2.0);
	const Quatd q(e);
	EXPECT_TRUE(Near(Eulerd(q), e, 1e-12));
	EXPECT_TRUE(Near(Dcmd(q), Dcmd(e), 1e-12));
}

TEST(Wrap, Table)
{
	const float pi = float(M_PI);
	struct Case {
		float x, low, high, expected;
	};
	const Case cases[] = {
		{0.5f, 0.f, 1.f, 0.5f},
		{1.f, 0.f, 1.f, 0.f},
		{-0.25f, 0.f, 1.f, 0.75f},
		{7.5f, -1.f, 2.f, 1.5f},
		{-10.5f, -1.f, 2.f, 1.5f},
		{-1.f, -1.f, 2.f, -1.f},
	};

	for (const Case &c : cases) {
		EXPECT_NEAR(wrap(c.x, c.low, c.high), c.expected, 1e-6f) << c.x;
	}

	EXPECT_FLOAT_EQ(wrap_pi(pi), -pi);
	EXPECT_FLOAT_EQ(wrap_pi(-pi), -pi);
	EXPECT_FLOAT_EQ(wrap_pi(0.5f), 0.5f);
	EXPECT_NEAR(wrap_pi(3.f * pi + 0.1f), -pi + 0.1f, 1e-5f);
	EXPECT_NEAR(wrap_pi(-5.f * pi / 2.f), -pi / 2.f, 1e-5f);
	EXPECT_FLOAT_EQ(wrap_2pi(-0.1f), 2.f * pi - 0.1f);
	EXPECT_FLOAT_EQ(wrap_2pi(2.f * pi), 0.f);
	EXPECT_NEAR(wrap_2pi(13.f), 13.f - 4.f * pi, 1e-5f);
	EXPECT_DOUBLE_EQ(wrap_pi(M_PI), -M_PI);

	// Just below the lower bound the exact result rounds to the upper one.
	EXPECT_EQ(wrap_2pi(-1e-8f), 0.f);
	EXPECT_EQ(wrap(-1e-9f, 0.f, 1.f), 0.f);
	EXPECT_EQ(wrap_2pi(-1e-17), 0.0);

	EXPECT_TRUE(std::isnan(wrap_pi(NAN)));
	EXPECT_TRUE(std::isnan(wrap_2pi(INFINITY)));
	EXPECT_TRUE(std::isnan(wrap(-INFINITY, 0.f, 1.f)));
}

// Every result lies in [low, high): the floats next to each bound and to
// whole numbers of ranges from it, for several intervals.
TEST(Wrap, ResultsStayInTheHalfOpenInterval)
{
	const float pi = float(M_PI);
	const struct {
		float low, high;
	} intervals[] = {{0.f, 2.f * pi}, {-pi, pi}, {0.f, 1.f}, {-1.f, 2.f}, {0.f, 360.f}};

	for (const auto &in : intervals) {
		const float range = in.high - in.low;

		for (int k = -50; k <= 50; k++) {
			for (const float edge : {in.low + float(k) * range, in.high + float(k) * range}) {
				float x = edge;

				for (int step = 0; step < 4; step++) {
					x = std::nextafter(x, -INFINITY);
				}

				for (int step = 0; step < 8; step++, x = std::nextafter(x, INFINITY)) {
					const float r = wrap(x, in.low, in.high);
					ASSERT_GE(r, in.low) << x << " in [" << in.low << ", " << in.high << ")";
					ASSERT_LT(r, in.high) << x << " in [" << in.low << ", " << in.high << ")";
				}
			}
		}
	}
}

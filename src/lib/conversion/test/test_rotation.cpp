// All 41 orientations: matrix and quaternion against scipy, and the integer
// and float in-place forms against the matrix.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include <conversion/rotation.h>
#include <mathlib/math/Limits.hpp>

#include "scipy_board_rotation_cases.h"

namespace
{

struct Vec16 {
	int16_t x, y, z;
};

// Sample vectors, including the extremes that saturate.
const Vec16 kSamples[] = {
	{1, 2, 3}, {-1000, 250, 4095}, {32767, -32768, 0}, {-32768, -32768, -32768},
	{32767, 32767, 32767}, {0, 0, 0}, {-7, 12345, -23456},
};

// True when each element is 0 or +-1, which in a rotation matrix leaves one non-zero element per
// row. The tolerance admits the tiny residue that floating point leaves for the cosine of 90
// degrees.
bool isPermutation(const double dcm[9])
{
	for (int i = 0; i < 9; i++) {
		const double a = std::fabs(dcm[i]);

		if (a > 1e-9 && std::fabs(a - 1.0) > 1e-9) {
			return false;
		}
	}

	return true;
}

// The expected result of a quarter-turn orientation, read off the reference
// matrix, with the saturating negation.
Vec16 permute(const double dcm[9], const Vec16 &v)
{
	const int16_t in[3] = {v.x, v.y, v.z};
	int16_t out[3] {};

	for (int i = 0; i < 3; i++) {
		for (int j = 0; j < 3; j++) {
			// 0.5 separates the 0 elements from the +-1 ones, so each output is written once. Row
			// 0 of YAW_90 is (0, -1, 0), which gives out[0] = negate(in[1]).
			if (std::fabs(dcm[i * 3 + j]) > 0.5) {
				out[i] = dcm[i * 3 + j] > 0 ? in[j] : math::negate(in[j]);
			}
		}
	}

	return {out[0], out[1], out[2]};
}

int16_t roundClamp(double v)
{
	const double r = std::round(v);
	// Clamped before the cast, because converting an out-of-range double to int16_t is undefined.
	return int16_t(r < -32768.0 ? -32768.0 : (r > 32767.0 ? 32767.0 : r));
}

} // namespace

TEST(Rotation, TableLayout)
{
	EXPECT_EQ(ROTATION_MAX, 41);
	EXPECT_EQ(sizeof(rot_lookup), 246u);
	// PITCH_180 sits in the middle of the ROLL_180 rows, so a row out of place there would show
	// here.
	EXPECT_EQ(rot_lookup[ROTATION_PITCH_180].pitch, 180);
	EXPECT_EQ(rot_lookup[ROTATION_PITCH_180].roll, 0);
	EXPECT_EQ(rot_lookup[ROTATION_ROLL_90_PITCH_68_YAW_293].roll, 90);
	EXPECT_EQ(rot_lookup[ROTATION_ROLL_90_PITCH_68_YAW_293].pitch, 68);
	EXPECT_EQ(rot_lookup[ROTATION_ROLL_90_PITCH_68_YAW_293].yaw, 293);
	EXPECT_EQ(rot_lookup[ROTATION_ROLL_90_PITCH_315].pitch, 315);
}

TEST(Rotation, AllOrientationsMatchScipyAndAgree)
{
	// The loop below runs over the reference cases only, so a missing one would otherwise pass
	// unnoticed.
	ASSERT_EQ(sizeof(scipy_ref::board_rotation_cases) / sizeof(scipy_ref::board_rotation_cases[0]), size_t(ROTATION_MAX));
	int permutations = 0;

	for (const auto &c : scipy_ref::board_rotation_cases) {
		const Rotation rot = static_cast<Rotation>(c.rotation);
		SCOPED_TRACE(testing::Message() << "rotation " << c.rotation);

		const matrix::Dcmf R = get_rot_matrix(rot);
		const matrix::Quatf q = get_rot_quaternion(rot);
		const matrix::Quatf q_ref(float(c.q[0]), float(c.q[1]), float(c.q[2]), float(c.q[3]));

		for (int i = 0; i < 9; i++) {
			// The reference matrix is stored row by row: i = 5 is row 1, column 2.
			EXPECT_NEAR(R(i / 3, i % 3), c.dcm[i], 1e-6) << "element " << i;
		}

		// q and -q are the same rotation.
		EXPECT_TRUE(matrix::isEqual(matrix::Vector4f(q.canonical()), matrix::Vector4f(q_ref.canonical()), 1e-6f));
		// Ties the two forms to each other: the quaternion turned back into a matrix has to give
		// R.
		EXPECT_TRUE(matrix::isEqual(matrix::Matrix3f(matrix::Dcmf(q)), matrix::Matrix3f(R), 1e-6f));

		const bool perm = isPermutation(c.dcm);
		permutations += perm;

		for (const Vec16 &v : kSamples) {
			int16_t x = v.x;
			int16_t y = v.y;
			int16_t z = v.z;
			rotate_3i(rot, x, y, z);

			Vec16 expected;

			if (perm) {
				// The matrix product would not do as the expected value here: negating 32767 gives
				// -32768 in rotate_3i(), where the product gives -32767.
				expected = permute(c.dcm, v);

			} else {
				double r[3];

				for (int i = 0; i < 3; i++) {
					r[i] = c.dcm[i * 3 + 0] * v.x + c.dcm[i * 3 + 1] * v.y + c.dcm[i * 3 + 2] * v.z;
				}

				expected = {roundClamp(r[0]), roundClamp(r[1]), roundClamp(r[2])};
			}

			// Matrix rows may differ by one count where float rounding meets a half.
			const int tol = perm ? 0 : 1;
			EXPECT_NEAR(x, expected.x, tol) << v.x << " " << v.y << " " << v.z;
			EXPECT_NEAR(y, expected.y, tol);
			EXPECT_NEAR(z, expected.z, tol);

			// Away from the saturating extremes, a permutation is the matrix product.
			if (perm && v.x > -32768 && v.y > -32768 && v.z > -32768
			    && v.x < 32767 && v.y < 32767 && v.z < 32767) {
				const matrix::Vector3f m = R * matrix::Vector3f(v.x, v.y, v.z);
				// The float matrix can hold tiny residues in place of zeros, so the product is
				// rounded before the exact comparison.
				EXPECT_EQ(x, int16_t(std::lround(m(0))));
				EXPECT_EQ(y, int16_t(std::lround(m(1))));
				EXPECT_EQ(z, int16_t(std::lround(m(2))));
			}

			// The float form: the matrix product, exact for quarter turns.
			float fx = float(v.x);
			float fy = float(v.y);
			float fz = float(v.z);
			rotate_3f(rot, fx, fy, fz);
			const matrix::Vector3f m = R * matrix::Vector3f(v.x, v.y, v.z);
			// Near 32768 neighbouring floats are up to 0.0039 apart, and a matrix error of 1e-7
			// adds 0.0033, hence a bound above zero.
			EXPECT_NEAR(fx, m(0), 0.02f);
			EXPECT_NEAR(fy, m(1), 0.02f);
			EXPECT_NEAR(fz, m(2), 0.02f);

			if (perm) {
				// Whole inputs must come out whole: exchanges and sign changes leave no fraction,
				// while a matrix product could.
				EXPECT_EQ(std::fabs(fx), std::fabs(std::round(fx)));
			}
		}
	}

	// Rows 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22 and 24 to 37.
	EXPECT_EQ(permutations, 26);
}

TEST(Rotation, QuarterTurnsSaturate)
{
	struct Case {
		Rotation rot;
		Vec16 in, out;
	};
	// YAW_90 sets x = -y and y = x, so (1, 2, 3) becomes (-2, 1, 3). An extreme that only moves
	// keeps its value, -32768 from x to y; one that is negated saturates, -32768 from y to 32767
	// in x. PITCH_315 turns 100 into 70.7 on both x and z, rounded to 71.
	const Case cases[] = {
		{ROTATION_YAW_90, {1, 2, 3}, {-2, 1, 3}},
		{ROTATION_YAW_90, {-32768, 0, 0}, {0, -32768, 0}},
		{ROTATION_YAW_90, {0, -32768, 0}, {32767, 0, 0}},
		{ROTATION_ROLL_180, {0, -32768, 32767}, {0, 32767, -32768}},
		{ROTATION_YAW_45, {1000, 0, 0}, {707, 707, 0}},
		{ROTATION_YAW_45, {32767, 32767, 0}, {0, 32767, 0}},      // 46340 clamped
		{ROTATION_YAW_45, {-32768, -32768, 5}, {0, -32768, 5}},
		{ROTATION_PITCH_315, {100, 0, 0}, {71, 0, 71}},
		{ROTATION_NONE, {-32768, 32767, 1}, {-32768, 32767, 1}},
	};

	for (const Case &c : cases) {
		int16_t x = c.in.x;
		int16_t y = c.in.y;
		int16_t z = c.in.z;
		rotate_3i(c.rot, x, y, z);
		EXPECT_EQ(x, c.out.x) << int(c.rot);
		EXPECT_EQ(y, c.out.y) << int(c.rot);
		EXPECT_EQ(z, c.out.z) << int(c.rot);
	}
}

TEST(Rotation, ValuesOutsideTheTableAreTheIdentity)
{
	// Rotation parameters default to -1; casts of any out-of-range value land here.
	for (const int value : {41, 42, 100, 255, 261, -1, INT32_MIN}) {
		// The enum has int32_t as its fixed underlying type, so this cast is well defined even for
		// values without an enumerator.
		const Rotation rot = static_cast<Rotation>(value);
		SCOPED_TRACE(value);
		EXPECT_TRUE(get_rot_matrix(rot) == matrix::Dcmf());
		EXPECT_TRUE(get_rot_quaternion(rot) == matrix::Quatf());

		// Three different magnitudes with mixed signs, so that an exchange or a negation of
		// components would show.
		int16_t x = 1;
		int16_t y = -2;
		int16_t z = 32767;
		rotate_3i(rot, x, y, z);
		EXPECT_EQ(x, 1);
		EXPECT_EQ(y, -2);
		EXPECT_EQ(z, 32767);

		float fx = 0.5f;
		float fy = -1.5f;
		float fz = 2.5f;
		rotate_3f(rot, fx, fy, fz);
		EXPECT_EQ(fx, 0.5f);
		EXPECT_EQ(fy, -1.5f);
		EXPECT_EQ(fz, 2.5f);
	}

	// ROTATION_NONE is a valid value and gets its identity from the table row of zeros, not from
	// the range check that the values above run into.
	EXPECT_TRUE(get_rot_matrix(ROTATION_NONE) == matrix::Dcmf());
}

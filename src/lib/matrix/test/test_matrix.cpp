// Matrix, vector and slice arithmetic, inversion, Cholesky factor and the
// generalized inverse.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <matrix/math.hpp>

#include "matrix_expect.h"

using namespace matrix;
using matrix_test::Near;

namespace
{

// These tests compare matrix results with hand-computed values or with identities such as A *
// inv(A) = I. Random inputs come from randomMatrix, which draws elements from [-1, 1) and advances
// the caller's generator, so successive calls in one test give different matrices and their order
// matters. Exact small-integer results use tolerance 0, rounded ones a small tolerance. Failure
// tests fill the output beforehand, which shows whether a call left it alone or overwrote it.
template<size_t M, size_t N>
Matrix<float, M, N> randomMatrix(std::mt19937 &gen)
{
	std::uniform_real_distribution<float> dist(-1.f, 1.f);
	Matrix<float, M, N> m;

	for (size_t i = 0; i < M; i++) {
		for (size_t j = 0; j < N; j++) {
			m(i, j) = dist(gen);
		}
	}

	return m;
}

} // namespace

TEST(Matrix, DefaultIsZeroAndStorageIsRowMajor)
{
	const Matrix<float, 2, 3> zero;
	// The extra parentheses keep the commas of the template arguments from splitting the macro
	// argument.
	EXPECT_TRUE(zero == (zeros<float, 2, 3>()));

	const float data[6] = {1, 2, 3, 4, 5, 6};
	const Matrix<float, 2, 3> m(data);
	EXPECT_FLOAT_EQ(m(0, 2), 3.f);
	EXPECT_FLOAT_EQ(m(1, 0), 4.f);

	float out[6] {};
	m.copyTo(out);
	EXPECT_EQ(0, memcmp(out, data, sizeof(data)));

	float col_major[6] {};
	m.copyToColumnMajor(col_major);
	const float expected_col_major[6] = {1, 4, 2, 5, 3, 6};
	EXPECT_EQ(0, memcmp(col_major, expected_col_major, sizeof(col_major)));
}

TEST(Matrix, Arithmetic)
{
	const float a_data[6] = {1, 2, 3, 4, 5, 6};
	const float b_data[6] = {6, 5, 4, 3, 2, 1};
	const Matrix<float, 2, 3> a(a_data);
	const Matrix<float, 2, 3> b(b_data);

	const float sum[6] = {7, 7, 7, 7, 7, 7};
	EXPECT_TRUE(Near(a + b, sum, 0));
	const float diff[6] = {-5, -3, -1, 1, 3, 5};
	EXPECT_TRUE(Near(a - b, diff, 0));
	const float neg[6] = {-1, -2, -3, -4, -5, -6};
	EXPECT_TRUE(Near(-a, neg, 0));
	const float scaled[6] = {2, 4, 6, 8, 10, 12};
	EXPECT_TRUE(Near(a * 2.f, scaled, 0));
	EXPECT_TRUE(Near(2.f * a, scaled, 0));
	EXPECT_TRUE(Near(Matrix<float, 2, 3>(scaled) / 2.f, a_data, 0));
	const float prod[6] = {6, 10, 12, 12, 10, 6};
	EXPECT_TRUE(Near(a.emult(b), prod, 0));

	// (2x3) * (3x2) -> 2x2
	const Matrix<float, 2, 2> p = a * b.transpose();
	// The first row is 1*6 + 2*5 + 3*4 = 28 and 1*3 + 2*2 + 3*1 = 10.
	const float expected[4] = {28, 10, 73, 28};
	EXPECT_TRUE(Near(p, expected, 0));

	Matrix<float, 2, 3> c = a;
	c += b;
	c -= b;
	c *= 3.f;
	c /= 3.f;
	EXPECT_TRUE(Near(c, a_data, 1e-6));
}

TEST(Matrix, TransposeSettersAndChecks)
{
	Matrix<float, 2, 3> m;
	m.setAll(2.f);
	EXPECT_FLOAT_EQ(m.transpose()(2, 1), 2.f);
	EXPECT_TRUE(m.isAllFinite());

	m.setIdentity();
	const float id[6] = {1, 0, 0, 0, 1, 0};
	EXPECT_TRUE(Near(m, id, 0));

	m(0, 0) = 5.f;
	m(1, 2) = 7.f;
	// The rows are now {5, 0, 0} and {0, 1, 7}. Swapping them and then columns 0 and 2 gives {7,
	// 1, 0} and {0, 0, 5}.
	m.swapRows(0, 1);
	EXPECT_FLOAT_EQ(m(1, 0), 5.f);
	EXPECT_FLOAT_EQ(m(0, 2), 7.f);
	m.swapCols(0, 2);
	EXPECT_FLOAT_EQ(m(0, 0), 7.f);
	EXPECT_FLOAT_EQ(m(1, 2), 5.f);
	EXPECT_FLOAT_EQ(m.max(), 7.f);
	EXPECT_FLOAT_EQ((-m).min(), -7.f);

	// A single infinity makes the matrix not all finite, yet it is not all NaN either, so the two
	// checks are not opposites.
	m(1, 1) = INFINITY;
	EXPECT_FALSE(m.isAllFinite());
	EXPECT_FALSE(m.isAllNan());
	m.setNaN();
	EXPECT_TRUE(m.isAllNan());
	m.setZero();
	EXPECT_TRUE(m == (zeros<float, 2, 3>()));
}

TEST(Matrix, PrintFormat)
{
	const float data[4] = {1.f, -2.5f, 0.125f, 123456789.f};
	const Matrix<float, 2, 2> m(data);
	char buf[Matrix<float, 2, 2>::STRING_LENGTH];
	ASSERT_TRUE(m.write_string(buf, sizeof(buf)));
	// Each element follows a tab and is right-aligned to at least eight characters; the last one
	// needs 13 and is not cut. The float nearest 123456789 is 123456792, which prints the same at
	// eight significant digits.
	EXPECT_STREQ("\t       1\t    -2.5\n\t   0.125\t1.2345679e+08\n", buf);

	// A buffer too small is cut but stays terminated.
	char small[8];
	EXPECT_FALSE(m.write_string(small, sizeof(small)));
	EXPECT_LT(strlen(small), sizeof(small));

	testing::internal::CaptureStdout();
	m.print();
	// print() writes the same text as write_string and one more newline.
	EXPECT_EQ(std::string(buf) + "\n", testing::internal::GetCapturedStdout());
}

TEST(Slice, ReadsAndWritesTheViewedMatrix)
{
	float data[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
	SquareMatrix<float, 3> m(data);

	// The template arguments give the size of the block, the call arguments its top left corner.
	const Matrix<float, 2, 2> block = m.slice<2, 2>(1, 1);
	const float expected_block[4] = {4, 5, 7, 8};
	EXPECT_TRUE(Near(block, expected_block, 0));

	m.slice<2, 1>(0, 2) = Vector2f(-1.f, -2.f);
	EXPECT_FLOAT_EQ(m(0, 2), -1.f);
	EXPECT_FLOAT_EQ(m(1, 2), -2.f);

	m.row(2) = Vector3f(9.f, 10.f, 11.f);
	EXPECT_FLOAT_EQ(m(2, 1), 10.f);
	EXPECT_TRUE(Near(Matrix<float, 3, 1>(m.col(0)), {0, 3, 9}, 0));

	m.slice<1, 2>(0, 0) *= 2.f;
	EXPECT_FLOAT_EQ(m(0, 1), 2.f);

	// Overlapping copy reads before it writes.
	m.slice<2, 2>(0, 0) = m.slice<2, 2>(1, 1);
	// The blocks share element (1, 1): it is read as 4, the first source element, and ends up as
	// 11, the last one written.
	const float shifted[4] = {4, -2, 10, 11};
	EXPECT_TRUE(Near(Matrix<float, 2, 2>(m.slice<2, 2>(0, 0)), shifted, 0));

	Vector3f v(3.f, 4.f, 12.f);
	EXPECT_FLOAT_EQ(v.xy().norm(), 5.f);
	// xy() is a view, so the assignment changes v itself and leaves z at 12.
	v.xy() = Vector2f(1.f, 2.f);
	EXPECT_TRUE(Near(v, {1, 2, 12}, 0));
	EXPECT_TRUE(Near(Vector2f(v), {1, 2}, 0));
}

TEST(Vector, NormsAndUnits)
{
	Vector3f v(3.f, 0.f, 4.f);
	EXPECT_FLOAT_EQ(v.norm(), 5.f);
	EXPECT_FLOAT_EQ(v.norm_squared(), 25.f);
	EXPECT_FLOAT_EQ(v.dot(Vector3f(1.f, 2.f, 3.f)), 15.f);
	EXPECT_TRUE(Near(v.unit(), {0.6f, 0.f, 0.8f}, 1e-7));
	EXPECT_TRUE(v.longerThan(4.9f));
	EXPECT_FALSE(v.longerThan(5.1f));
	v.normalize();
	EXPECT_FLOAT_EQ(v.norm(), 1.f);

	// Shorter than eps: exactly zero, not a tiny or NaN vector.
	const Vector3f tiny(1e-6f, 0.f, 0.f);
	EXPECT_TRUE(tiny.unit_or_zero(1e-5f) == Vector3f());
	EXPECT_TRUE(Vector3f().unit_or_zero() == Vector3f());
	// The same vector of length 1e-6 is normalized once eps lies below its length.
	EXPECT_TRUE(Near(tiny.unit_or_zero(1e-7f), {1, 0, 0}, 1e-6));

	// Results of vector arithmetic are vectors again.
	const Vector3f a(1.f, 2.f, 3.f);
	const Vector3f b(4.f, 6.f, 3.f);
	EXPECT_FLOAT_EQ((b - a).norm(), 5.f);
	// b - a is (3, 4, 0), so the cross product with (1, 2, 3) is (4*3 - 0*2, 0*1 - 3*3, 3*2 -
	// 4*1).
	EXPECT_TRUE(Near((b - a).cross(a), {12, -9, 2}, 0));
	// hat() gives the skew-symmetric matrix whose product with b equals a x b.
	EXPECT_TRUE(Near(a.hat() * b, a.cross(b), 0));
	EXPECT_FLOAT_EQ(Vector2f(1.f, 0.f).cross(Vector2f(0.f, 1.f)), 1.f);
}

TEST(Vector, CrossProductTable)
{
	struct Case {
		float a[3], b[3], c[3];
	};
	const Case cases[] = {
		{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
		{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
		{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
		{{1, 2, 3}, {1, 2, 3}, {0, 0, 0}},
		{{1, 2, 3}, {-4, 5, 0.5f}, {-14, -12.5f, 13}},
	};

	for (const Case &c : cases) {
		EXPECT_TRUE(Near(Vector3f(c.a).cross(Vector3f(c.b)), c.c, 1e-6));
		// Operator % is the cross product too; swapping the operands flips the sign of the result.
		EXPECT_TRUE(Near(Vector3f(c.b) % Vector3f(c.a), (-Vector3f(c.c)), 1e-6));
	}
}

TEST(SquareMatrix, DiagonalTraceAndIdentity)
{
	const float data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
	const SquareMatrix<float, 3> m(data);
	EXPECT_TRUE(Near(m.diag(), {1, 5, 9}, 0));
	EXPECT_FLOAT_EQ(m.trace(), 15.f);
	EXPECT_TRUE(Near(diag(Vector3f(1.f, 2.f, 3.f)), {1, 0, 0, 0, 2, 0, 0, 0, 3}, 0));
	EXPECT_TRUE(Near(eye<float, 3>(), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0));

	SquareMatrix<float, 3> u = m;
	u.copyUpperToLowerTriangle();
	// The elements 2, 3 and 6 above the diagonal replace 4, 7 and 8 below it.
	EXPECT_TRUE(Near(u, {1, 2, 3, 2, 5, 6, 3, 6, 9}, 0));
}

TEST(SquareMatrix, InverseOfRandomMatrices)
{
	std::mt19937 gen(7);

	for (int n = 0; n < 20; n++) {
		SquareMatrix<float, 4> a4 = randomMatrix<4, 4>(gen) + eye<float, 4>() * 2.f;
		SquareMatrix<float, 4> i4;
		ASSERT_TRUE(inv(a4, i4));
		EXPECT_TRUE(Near(a4 * i4, eye<float, 4>(), 1e-5));

		SquareMatrix<float, 6> a6 = randomMatrix<6, 6>(gen) + eye<float, 6>() * 3.f;
		SquareMatrix<float, 6> i6;
		ASSERT_TRUE(inv(a6, i6));
		EXPECT_TRUE(Near(i6 * a6, eye<float, 6>(), 1e-5));

		SquareMatrix<float, 9> a9 = randomMatrix<9, 9>(gen) + eye<float, 9>() * 4.f;
		SquareMatrix<float, 9> i9;
		ASSERT_TRUE(inv(a9, i9));
		EXPECT_TRUE(Near(a9 * i9, eye<float, 9>(), 1e-5));

		SquareMatrix<float, 3> a3 = randomMatrix<3, 3>(gen) + eye<float, 3>() * 2.f;
		EXPECT_TRUE(Near(a3 * a3.I(), eye<float, 3>(), 1e-5));
		// The one-argument inv() returns the inverse directly and must agree with I().
		EXPECT_TRUE(Near(a3.I(), inv(a3), 1e-5));
	}
}

TEST(SquareMatrix, InverseSwapsInFirstUsableRow)
{
	// (0, 0) is zero; row 1 also starts with zero; row 2 is the first usable one.
	const float data[9] = {0, 1, 2,
			       0, 3, 1,
			       4, 0, 1
			      };
	const SquareMatrix<float, 3> a(data);
	SquareMatrix<float, 3> a_inv;
	// The determinant is -20, so the matrix is invertible although its first pivot is zero.
	ASSERT_TRUE(inv(a, a_inv));
	EXPECT_TRUE(Near(a * a_inv, eye<float, 3>(), 1e-6));
	EXPECT_TRUE(Near(a_inv, a.I(), 1e-6));
}

TEST(SquareMatrix, SingularMatrixFailsAndLeavesResult)
{
	const float data[9] = {1, 2, 3,
			       2, 4, 6,
			       0, 1, 1
			      };
	// Row 1 is twice row 0, so the rank is 2.
	const SquareMatrix<float, 3> singular(data);
	SquareMatrix<float, 3> result;
	// The value 42 shows that a failed inv() does not touch its output.
	result.setAll(42.f);
	EXPECT_FALSE(inv(singular, result));
	EXPECT_TRUE(Near(result, (ones<float, 3, 3>() * 42.f), 0));

	// I() has no status to return and reports failure as a zero matrix.
	EXPECT_TRUE(singular.I() == (zeros<float, 3, 3>()));

	SquareMatrix<float, 4> zero4;
	EXPECT_TRUE(zero4.I() == (zeros<float, 4, 4>()));
	EXPECT_FALSE(zero4.invert());

	SquareMatrix<float, 3> nan3;
	nan3.setNaN();
	EXPECT_TRUE(nan3.I() == (zeros<float, 3, 3>()));
	EXPECT_FALSE(inv(nan3, result));
}

TEST(SquareMatrix, InverseOfLeadingBlock)
{
	// Only the leading 2 x 2 block is inverted; the rest stays identity.
	const float data[9] = {2, 0, 9,
			       0, 4, 9,
			       9, 9, 0
			      };
	SquareMatrix<float, 3> result;
	ASSERT_TRUE(inv(SquareMatrix<float, 3>(data), result, 2));
	EXPECT_TRUE(Near(result, {0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 1}, 0));
}

TEST(Cholesky, FullRankFactorReproducesTheMatrix)
{
	std::mt19937 gen(11);
	const Matrix<float, 6, 6> b = randomMatrix<6, 6>(gen);
	// A product b * b' is symmetric and positive semidefinite, as a Cholesky factorization needs;
	// it is positive definite when b has full rank.
	const SquareMatrix<float, 6> a = b * b.transpose();

	size_t rank = 0;
	const SquareMatrix<float, 6> L = fullRankCholesky(a, rank);
	EXPECT_EQ(rank, 6u);
	EXPECT_TRUE(Near(L * L.transpose(), a, 1e-5));

	// L is lower triangular, so the elements above the diagonal must be exactly zero.
	for (size_t i = 0; i < 6; i++) {
		for (size_t j = i + 1; j < 6; j++) {
			EXPECT_EQ(L(i, j), 0.f);
		}
	}
}

TEST(Cholesky, RankDeficientMatrixGivesFewerColumns)
{
	std::mt19937 gen(12);
	// Rank 3: a 6x3 factor times its transpose.
	const Matrix<float, 6, 3> b = randomMatrix<6, 3>(gen);
	const SquareMatrix<float, 6> a = b * b.transpose();

	size_t rank = 0;
	const SquareMatrix<float, 6> L = fullRankCholesky(a, rank);
	EXPECT_EQ(rank, 3u);
	EXPECT_TRUE(Near(L * L.transpose(), a, 1e-5));

	// The columns from the rank on are zero.
	for (size_t i = 0; i < 6; i++) {
		for (size_t j = rank; j < 6; j++) {
			EXPECT_EQ(L(i, j), 0.f) << i << ", " << j;
		}
	}

	// The start value 9 cannot be a rank of a 6 x 6 matrix, so a zero afterwards must have been
	// written by the call.
	size_t zero_rank = 9;
	fullRankCholesky(SquareMatrix<float, 6>(), zero_rank);
	EXPECT_EQ(zero_rank, 0u);
}

namespace
{

// The four conditions that define the Moore-Penrose inverse X of G.
template<size_t M, size_t N>
void expectPenrose(const Matrix<float, M, N> &G, const Matrix<float, N, M> &X, double tol)
{
	EXPECT_TRUE(Near(G * X * G, G, tol));
	EXPECT_TRUE(Near(X * G * X, X, tol));
	// Other generalized inverses can meet the first two conditions; the symmetry of both products
	// is what makes X unique.
	EXPECT_TRUE(Near((G * X).transpose(), G * X, tol));
	EXPECT_TRUE(Near((X * G).transpose(), X * G, tol));
}

} // namespace

TEST(PseudoInverse, FullRankWideMatrix)
{
	std::mt19937 gen(3);
	const Matrix<float, 6, 16> G = randomMatrix<6, 16>(gen);
	Matrix<float, 16, 6> X;
	ASSERT_TRUE(geninv(G, X));
	// With full row rank X is a right inverse. X * G is 16 x 16 with rank 6 and so cannot be the
	// identity.
	EXPECT_TRUE(Near(G * X, eye<float, 6>(), 1e-5));
	expectPenrose(G, X, 1e-5);
}

TEST(PseudoInverse, RankDeficientMatrix)
{
	std::mt19937 gen(4);
	// Rank 4: rows 4 and 5 repeat combinations of the others.
	Matrix<float, 6, 16> G = randomMatrix<6, 16>(gen);
	// The row views are copied into matrices before the arithmetic.
	G.row(4) = Matrix<float, 1, 16>(G.row(0)) * 2.f;
	G.row(5) = Matrix<float, 1, 16>(G.row(1)) - Matrix<float, 1, 16>(G.row(2));

	Matrix<float, 16, 6> X;
	ASSERT_TRUE(geninv(G, X));
	// G * X is not compared with the identity here: at rank 4 it is only a projection onto the
	// column space of G.
	expectPenrose(G, X, 1e-4);
}

TEST(PseudoInverse, TallMatrixAndZeroMatrix)
{
	std::mt19937 gen(5);
	const Matrix<float, 16, 6> G = randomMatrix<16, 6>(gen);
	Matrix<float, 6, 16> X;
	ASSERT_TRUE(geninv(G, X));
	// With full column rank the identity appears on the other side, as X * G.
	EXPECT_TRUE(Near(X * G, eye<float, 6>(), 1e-5));
	expectPenrose(G, X, 1e-5);

	Matrix<float, 16, 6> Z;
	Z.setAll(1.f);
	// A zero matrix counts as success, since its pseudo-inverse is the zero matrix. The ones set
	// before show that Z is written.
	EXPECT_TRUE(geninv(Matrix<float, 6, 16>(), Z));
	EXPECT_TRUE(Z == (zeros<float, 16, 6>()));

	Matrix<float, 6, 16> bad;
	bad.setNaN();
	Z.setAll(1.f);
	EXPECT_FALSE(geninv(bad, Z));
	// On failure geninv leaves zeros in its output, unlike inv(), which keeps the old contents.
	// Callers must use the return value to tell this from a zero input.
	EXPECT_TRUE(Z == (zeros<float, 16, 6>()));
}

TEST(Matrix, DoubleAndBoolInstances)
{
	const Vector2d ll(47.397742, 8.545594);
	// Near 47 neighbouring floats are about 4e-6 apart, so this comparison would fail if the value
	// passed through single precision.
	EXPECT_DOUBLE_EQ(ll(0), 47.397742);
	EXPECT_DOUBLE_EQ((ll * 2.0)(1), 17.091188);

	Matrix<bool, 3, 1> flags;
	EXPECT_FALSE(flags(0, 0));
	flags(2, 0) = true;
	EXPECT_TRUE(flags(2, 0));
}

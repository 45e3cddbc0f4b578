/**
 * @file SquareMatrix.hpp
 *
 * M x M matrix with diagonal, trace and inversion, plus the LU inverse and
 * the full-rank Cholesky factor as free functions.
 */

#pragma once

#include "Matrix.hpp"
#include "Vector.hpp"

namespace matrix
{

template <typename Type, size_t M>
class SquareMatrix;

template<typename Type, size_t M>
bool inv(const SquareMatrix<Type, M> &A, SquareMatrix<Type, M> &result, size_t rank = M);

template<typename Type, size_t M>
class SquareMatrix : public Matrix<Type, M, M>
{
public:
	SquareMatrix() = default;

	SquareMatrix(const Matrix<Type, M, M> &other) :
		Matrix<Type, M, M>(other)
	{
	}

	explicit SquareMatrix(const Type data_[M * M]) :
		Matrix<Type, M, M>(data_)
	{
	}

	explicit SquareMatrix(const Type data_[M][M]) :
		Matrix<Type, M, M>(data_)
	{
	}

	template<size_t P, size_t Q>
	SquareMatrix(const Slice<Type, M, M, P, Q> &in_slice) :
		Matrix<Type, M, M>(in_slice)
	{
	}

	using Matrix<Type, M, M>::operator*;

	// Product with a column vector, as a vector.
	Vector<Type, M> operator*(const Matrix<Type, M, 1> &v) const
	{
		return Matrix<Type, M, M>::operator*(v);
	}

	// The inverse; the zero matrix when A is singular (for 3 x 3 computed by
	// cofactors, otherwise by LU decomposition).
	SquareMatrix<Type, M> I() const
	{
		if constexpr (M == 3) {
			return inverse3x3();

		} else {
			SquareMatrix<Type, M> i;

			if (inv(*this, i)) {
				return i;
			}

			return SquareMatrix<Type, M>();
		}
	}

	// Inverts in place; returns false (and leaves the matrix) when singular.
	bool invert()
	{
		SquareMatrix<Type, M> i;

		if (inv(*this, i)) {
			*this = i;
			return true;
		}

		return false;
	}

	Vector<Type, M> diag() const
	{
		Vector<Type, M> res;
		const SquareMatrix<Type, M> &self = *this;

		for (size_t i = 0; i < M; i++) {
			res(i) = self(i, i);
		}

		return res;
	}

	Type trace() const
	{
		Type res{0};
		const SquareMatrix<Type, M> &self = *this;

		for (size_t i = 0; i < M; i++) {
			res += self(i, i);
		}

		return res;
	}

	// Copies the upper triangle into the lower one.
	void copyUpperToLowerTriangle()
	{
		SquareMatrix<Type, M> &self = *this;

		for (size_t row = 1; row < M; row++) {
			for (size_t col = 0; col < row; col++) {
				self(row, col) = self(col, row);
			}
		}
	}

	// Determinant of a 3 x 3 matrix by cofactor expansion.
	template<size_t R = M, typename = typename std::enable_if<R == 3>::type>
	Type determinant() const
	{
		const SquareMatrix<Type, M> &a = *this;
		return a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1))
		       - a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0))
		       + a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
	}

private:
	template<size_t R = M>
	SquareMatrix<Type, M> inverse3x3() const
	{
		const SquareMatrix<Type, M> &a = *this;
		const Type det = determinant<R>();

		if (!std::isfinite(det) || std::fabs(det) < Type(FLT_EPSILON)) {
			return SquareMatrix<Type, M>();
		}

		SquareMatrix<Type, M> res;
		const Type inv_det = Type(1) / det;
		res(0, 0) = (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) * inv_det;
		res(0, 1) = (a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2)) * inv_det;
		res(0, 2) = (a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1)) * inv_det;
		res(1, 0) = (a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2)) * inv_det;
		res(1, 1) = (a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0)) * inv_det;
		res(1, 2) = (a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2)) * inv_det;
		res(2, 0) = (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0)) * inv_det;
		res(2, 1) = (a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1)) * inv_det;
		res(2, 2) = (a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)) * inv_det;
		return res;
	}
};

template<typename Type, size_t M>
SquareMatrix<Type, M> eye()
{
	SquareMatrix<Type, M> m;
	m.setIdentity();
	return m;
}

template<typename Type, size_t M>
SquareMatrix<Type, M> diag(const Vector<Type, M> &d)
{
	SquareMatrix<Type, M> m;

	for (size_t i = 0; i < M; i++) {
		m(i, i) = d(i);
	}

	return m;
}

/**
 * Inverse of the leading rank x rank block of A by LU decomposition. Rows are
 * exchanged only when a pivot is near zero, with the first row below that
 * qualifies. Outside the block the result is the identity. Returns false, and
 * leaves result unwritten, when the block is singular or the result not finite.
 */
template<typename Type, size_t M>
bool inv(const SquareMatrix<Type, M> &A, SquareMatrix<Type, M> &result, size_t rank)
{
	if (rank > M) {
		rank = M;
	}

	SquareMatrix<Type, M> L = eye<Type, M>();
	SquareMatrix<Type, M> U = A;
	SquareMatrix<Type, M> P = eye<Type, M>();
	const Type eps = Type(FLT_EPSILON);

	for (size_t n = 0; n < rank; n++) {
		if (std::fabs(U(n, n)) < eps) {
			for (size_t i = n + 1; i < rank; i++) {
				if (std::fabs(U(i, n)) > eps) {
					U.swapRows(i, n);
					P.swapRows(i, n);
					L.swapRows(i, n);
					L.swapCols(i, n);
					break;
				}
			}
		}

		// Also catches a NaN pivot, which no comparison would.
		if (!(std::fabs(U(n, n)) >= eps)) {
			return false;
		}

		for (size_t i = n + 1; i < rank; i++) {
			L(i, n) = U(i, n) / U(n, n);

			for (size_t k = n; k < rank; k++) {
				U(i, k) -= L(i, n) * U(n, k);
			}
		}
	}

	// Forward substitution: solve L Y = P.
	for (size_t c = 0; c < rank; c++) {
		for (size_t i = 0; i < rank; i++) {
			for (size_t j = 0; j < i; j++) {
				P(i, c) -= L(i, j) * P(j, c);
			}
		}
	}

	// Back substitution: solve U X = Y.
	for (size_t c = 0; c < rank; c++) {
		for (size_t i = rank; i-- > 0;) {
			for (size_t j = i + 1; j < rank; j++) {
				P(i, c) -= U(i, j) * P(j, c);
			}

			P(i, c) /= U(i, i);
		}
	}

	for (size_t i = 0; i < rank; i++) {
		for (size_t j = 0; j < rank; j++) {
			if (!std::isfinite(P(i, j))) {
				return false;
			}
		}
	}

	result = P;
	return true;
}

template<typename Type, size_t M>
SquareMatrix<Type, M> inv(const SquareMatrix<Type, M> &A)
{
	SquareMatrix<Type, M> i;

	if (inv(A, i)) {
		return i;
	}

	return SquareMatrix<Type, M>();
}

/**
 * Full-rank Cholesky factor of a symmetric positive semi-definite A: returns L
 * whose first `rank` columns satisfy L L^T = A. Pivots not above
 * N * FLT_EPSILON * max(diag(A)) are skipped; their column stays free (zero)
 * for the next pivot, so the columns from `rank` on are zero.
 */
template<typename Type, size_t N>
SquareMatrix<Type, N> fullRankCholesky(const SquareMatrix<Type, N> &A, size_t &rank)
{
	const Type tol = Type(N) * Type(FLT_EPSILON) * A.diag().max();
	SquareMatrix<Type, N> L;
	size_t r = 0;

	for (size_t k = 0; k < N; k++) {
		for (size_t i = k; i < N; i++) {
			Type sum = A(i, k);

			for (size_t j = 0; j < r; j++) {
				sum -= L(i, j) * L(k, j);
			}

			L(i, r) = sum;
		}

		if (L(k, r) > tol) {
			L(k, r) = std::sqrt(L(k, r));

			for (size_t i = k + 1; i < N; i++) {
				L(i, r) /= L(k, r);
			}

			r++;

		} else {
			// Row k depends on the rows before it: drop its residual so the
			// reused column holds only the next pivot's entries.
			for (size_t i = k; i < N; i++) {
				L(i, r) = Type(0);
			}
		}
	}

	rank = r;
	return L;
}

using Matrix3f = SquareMatrix<float, 3>;
using Matrix3d = SquareMatrix<double, 3>;
using SquareMatrix3f = SquareMatrix<float, 3>;
using SquareMatrix3d = SquareMatrix<double, 3>;

} // namespace matrix

/**
 * @file PseudoInverse.hpp
 *
 * Generalized (Moore-Penrose) inverse through the full-rank Cholesky factor,
 * so that rank-deficient matrices get the inverse restricted to their rank.
 */

#pragma once

#include "SquareMatrix.hpp"

namespace matrix
{

/**
 * Writes the N x M generalized inverse of the M x N matrix G into res.
 * Returns false, with res zero, when G is not finite or the reduced Gram
 * matrix cannot be inverted. A zero G gives the zero matrix.
 */
template<typename Type, size_t M, size_t N>
bool geninv(const Matrix<Type, M, N> &G, Matrix<Type, N, M> &res)
{
	size_t rank = 0;

	// A non-finite G would factor to rank 0 and pass as a zero inverse.
	if (!G.isAllFinite()) {
		res.setZero();
		return false;
	}

	if constexpr (M <= N) {
		SquareMatrix<Type, M> A = G * G.transpose();
		const SquareMatrix<Type, M> L = fullRankCholesky(A, rank);

		A = L.transpose() * L;
		SquareMatrix<Type, M> X;

		if (!inv(A, X, rank)) {
			res.setZero();
			return false;
		}

		A = X * X * L.transpose();
		res = G.transpose() * (L * A);

	} else {
		SquareMatrix<Type, N> A = G.transpose() * G;
		const SquareMatrix<Type, N> L = fullRankCholesky(A, rank);

		A = L.transpose() * L;
		SquareMatrix<Type, N> X;

		if (!inv(A, X, rank)) {
			res.setZero();
			return false;
		}

		A = X * X * L.transpose();
		res = (L * A) * G.transpose();
	}

	return true;
}

} // namespace matrix

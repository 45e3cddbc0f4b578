/**
 * @file Slice.hpp
 *
 * A view of a P x Q block of an M x N matrix, at row _x0 and column _y0.
 * Reads and writes go to the viewed matrix; the view must not outlive it.
 */

#pragma once

#include <type_traits>

#include "Matrix.hpp"

namespace matrix
{

template<typename Type, size_t M>
class Vector;

template <typename Type, size_t P, size_t Q, size_t M, size_t N>
class Slice
{
public:
	// A slice of a const matrix is handed out as a const Slice, which offers
	// reads only; the pointer is stored without const to share one type.
	Slice(size_t x0, size_t y0, const Matrix<Type, M, N> *data) :
		_x0(x0),
		_y0(y0),
		_data(const_cast<Matrix<Type, M, N>*>(data))
	{
		static_assert(P <= M, "slice rows bigger than backing matrix");
		static_assert(Q <= N, "slice cols bigger than backing matrix");
	}

	Slice(const Slice &) = default;

	const Type &operator()(size_t i, size_t j) const
	{
		return (*_data)(_x0 + i, _y0 + j);
	}

	Type &operator()(size_t i, size_t j)
	{
		return (*_data)(_x0 + i, _y0 + j);
	}

	// Element access of a one-column (or one-row) slice.
	const Type &operator()(size_t i) const
	{
		static_assert(P == 1 || Q == 1, "index access needs a one-row or one-column slice");
		return Q == 1 ? (*this)(i, 0) : (*this)(0, i);
	}

	Type &operator()(size_t i)
	{
		static_assert(P == 1 || Q == 1, "index access needs a one-row or one-column slice");
		return Q == 1 ? (*this)(i, 0) : (*this)(0, i);
	}

	// Copies the elements of another block into the viewed block.
	template<size_t MM, size_t NN>
	Slice<Type, P, Q, M, N> &operator=(const Slice<Type, P, Q, MM, NN> &other)
	{
		// Read everything first: the two slices may view overlapping blocks.
		const Matrix<Type, P, Q> tmp(other);
		return (*this = tmp);
	}

	Slice<Type, P, Q, M, N> &operator=(const Slice<Type, P, Q, M, N> &other)
	{
		const Matrix<Type, P, Q> tmp(other);
		return (*this = tmp);
	}

	Slice<Type, P, Q, M, N> &operator=(const Matrix<Type, P, Q> &other)
	{
		for (size_t i = 0; i < P; i++) {
			for (size_t j = 0; j < Q; j++) {
				(*this)(i, j) = other(i, j);
			}
		}

		return *this;
	}

	Slice<Type, P, Q, M, N> &operator=(const Type &other)
	{
		for (size_t i = 0; i < P; i++) {
			for (size_t j = 0; j < Q; j++) {
				(*this)(i, j) = other;
			}
		}

		return *this;
	}

	// A one-row slice takes a column vector too (written along the row).
	template<size_t R = P, typename = typename std::enable_if<R == 1 && (Q > 1)>::type>
	Slice<Type, P, Q, M, N> &operator=(const Matrix<Type, Q, 1> &column)
	{
		for (size_t j = 0; j < Q; j++) {
			(*this)(0, j) = column(j, 0);
		}

		return *this;
	}

	Slice<Type, P, Q, M, N> &operator+=(const Matrix<Type, P, Q> &other)
	{
		for (size_t i = 0; i < P; i++) {
			for (size_t j = 0; j < Q; j++) {
				(*this)(i, j) += other(i, j);
			}
		}

		return *this;
	}

	Slice<Type, P, Q, M, N> &operator-=(const Matrix<Type, P, Q> &other)
	{
		for (size_t i = 0; i < P; i++) {
			for (size_t j = 0; j < Q; j++) {
				(*this)(i, j) -= other(i, j);
			}
		}

		return *this;
	}

	Slice<Type, P, Q, M, N> &operator*=(const Type &other)
	{
		for (size_t i = 0; i < P; i++) {
			for (size_t j = 0; j < Q; j++) {
				(*this)(i, j) *= other;
			}
		}

		return *this;
	}

	Slice<Type, P, Q, M, N> &operator/=(const Type &other)
	{
		return operator*=(Type(1) / other);
	}

	Matrix<Type, P, Q> operator*(const Type &other) const
	{
		return Matrix<Type, P, Q>(*this) * other;
	}

	Matrix<Type, P, Q> operator/(const Type &other) const
	{
		return Matrix<Type, P, Q>(*this) / other;
	}

	Matrix<Type, P, Q> operator+(const Matrix<Type, P, Q> &other) const
	{
		return Matrix<Type, P, Q>(*this) + other;
	}

	Matrix<Type, P, Q> operator-(const Matrix<Type, P, Q> &other) const
	{
		return Matrix<Type, P, Q>(*this) - other;
	}

	template<size_t R>
	Matrix<Type, P, R> operator*(const Matrix<Type, Q, R> &other) const
	{
		return Matrix<Type, P, Q>(*this) * other;
	}

	// A sub-block of this block.
	template<size_t R, size_t S>
	const Slice<Type, R, S, M, N> slice(size_t x0, size_t y0) const
	{
		return Slice<Type, R, S, M, N>(_x0 + x0, _y0 + y0, _data);
	}

	template<size_t R, size_t S>
	Slice<Type, R, S, M, N> slice(size_t x0, size_t y0)
	{
		return Slice<Type, R, S, M, N>(_x0 + x0, _y0 + y0, _data);
	}

	Matrix<Type, Q, P> transpose() const
	{
		return Matrix<Type, P, Q>(*this).transpose();
	}

	Type norm_squared() const
	{
		Type accum{0};

		for (size_t i = 0; i < P; i++) {
			for (size_t j = 0; j < Q; j++) {
				accum += (*this)(i, j) * (*this)(i, j);
			}
		}

		return accum;
	}

	Type norm() const
	{
		return std::sqrt(norm_squared());
	}

	bool longerThan(Type testVal) const
	{
		return norm_squared() > testVal * testVal;
	}

	Type max() const
	{
		return Matrix<Type, P, Q>(*this).max();
	}

	Type min() const
	{
		return Matrix<Type, P, Q>(*this).min();
	}

	void copyTo(Type dst[P * Q]) const
	{
		Matrix<Type, P, Q>(*this).copyTo(dst);
	}

private:
	size_t _x0, _y0;
	Matrix<Type, M, N> *_data;
};

} // namespace matrix

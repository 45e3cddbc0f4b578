/**
 * @file Matrix.hpp
 *
 * Fixed-size M x N matrix, stored row-major. A value type: no allocation,
 * dimensions of every product checked at compile time.
 */

#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "helper_functions.hpp"

namespace matrix
{

// Stores the elements in a nested array inside the object and builds the arithmetic on plain loops
// over it. Binary operators fill a separate result and return it; the matrix forms of +=, -= and
// *= reuse them and assign the result back, while setters, swaps and scalar *= write the elements
// directly. Blocks, rows and columns are reached through Slice, which converts back to a Matrix by
// copying. Indices are not range-checked, so callers must keep them within the dimensions.
template<typename Type, size_t M>
class Vector;

template<typename Type, size_t M, size_t N>
class Matrix;

// P x Q is the size of the block, M x N that of the matrix it lies in.
template <typename Type, size_t P, size_t Q, size_t M, size_t N>
class Slice;

template<typename Type, size_t M, size_t N>
class Matrix
{
protected:
	// The initializer is what makes default construction and zeros() give zeros. The memcpy calls
	// rely on the rows being contiguous.
	Type _data[M][N] {};

public:
	// All elements zero.
	Matrix() = default;

	// From a row-major array of M*N elements.
	explicit Matrix(const Type data_[M * N])
	{
		// The array parameter is really a pointer, so its length is not checked: the caller must
		// supply M*N elements. The size is taken from _data, since sizeof(data_) would be that of
		// a pointer.
		memcpy(_data, data_, sizeof(_data));
	}

	explicit Matrix(const Type data_[M][N])
	{
		memcpy(_data, data_, sizeof(_data));
	}

	// Here M x N is the block and P x Q the matrix it was taken from. Not being explicit, this
	// lets a slice be passed where a Matrix of the block's size is expected.
	template<size_t P, size_t Q>
	Matrix(const Slice<Type, M, N, P, Q> &in_slice)
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				_data[i][j] = in_slice(i, j);
			}
		}
	}

	// Element access by (row, column).
	inline const Type &operator()(size_t i, size_t j) const
	{
		return _data[i][j];
	}

	inline Type &operator()(size_t i, size_t j)
	{
		return _data[i][j];
	}

	// Writes the elements row-major into dst (M*N elements).
	void copyTo(Type dst[M * N]) const
	{
		memcpy(dst, _data, sizeof(_data));
	}

	// Writes the elements column-major into dst (M*N elements).
	void copyToColumnMajor(Type dst[M * N]) const
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				// Each column takes M consecutive places: in a 2 x 3 matrix, element (1, 2) goes
				// to 1 + 2 * 2 = 5.
				dst[i + j * M] = _data[i][j];
			}
		}
	}

	// Matrix product.
	template<size_t P>
	Matrix<Type, M, P> operator*(const Matrix<Type, N, P> &other) const
	{
		const Matrix<Type, M, N> &self = *this;
		// The product is collected apart from both operands, so *= can assign it to a matrix that
		// was still being read.
		Matrix<Type, M, P> res;

		for (size_t i = 0; i < M; i++) {
			for (size_t k = 0; k < P; k++) {
				Type sum{0};

				for (size_t j = 0; j < N; j++) {
					sum += self(i, j) * other(j, k);
				}

				res(i, k) = sum;
			}
		}

		return res;
	}

	// Element-wise product.
	Matrix<Type, M, N> emult(const Matrix<Type, M, N> &other) const
	{
		Matrix<Type, M, N> res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res(i, j) = _data[i][j] * other(i, j);
			}
		}

		return res;
	}

	// Element-wise quotient.
	Matrix<Type, M, N> edivide(const Matrix<Type, M, N> &other) const
	{
		Matrix<Type, M, N> res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res(i, j) = _data[i][j] / other(i, j);
			}
		}

		return res;
	}

	Matrix<Type, M, N> operator+(const Matrix<Type, M, N> &other) const
	{
		Matrix<Type, M, N> res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res(i, j) = _data[i][j] + other(i, j);
			}
		}

		return res;
	}

	Matrix<Type, M, N> operator-(const Matrix<Type, M, N> &other) const
	{
		Matrix<Type, M, N> res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res(i, j) = _data[i][j] - other(i, j);
			}
		}

		return res;
	}

	Matrix<Type, M, N> operator-() const
	{
		Matrix<Type, M, N> res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res(i, j) = -_data[i][j];
			}
		}

		return res;
	}

	// The compound assignments return void, so they cannot be chained or used as values.
	void operator+=(const Matrix<Type, M, N> &other)
	{
		*this = *this + other;
	}

	void operator-=(const Matrix<Type, M, N> &other)
	{
		*this = *this - other;
	}

	// In-place product; only defined for square matrices.
	template<size_t P>
	void operator*=(const Matrix<Type, N, P> &other)
	{
		// The product is M x P and must fit back into M x N. The left side need not be square: 2 x
		// 3 times 3 x 3 stays 2 x 3.
		static_assert(N == P, "in-place product needs a square right operand");
		*this = (*this) * other;
	}

	Matrix<Type, M, N> operator*(Type scalar) const
	{
		Matrix<Type, M, N> res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res(i, j) = _data[i][j] * scalar;
			}
		}

		return res;
	}

	Matrix<Type, M, N> operator/(Type scalar) const
	{
		// One division serves all elements, at the price of a possible last-digit difference from
		// dividing each one. Type must be a floating-point type: in int, 1 / 4 would be 0.
		return (*this) * (Type(1) / scalar);
	}

	Matrix<Type, M, N> operator+(Type scalar) const
	{
		Matrix<Type, M, N> res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res(i, j) = _data[i][j] + scalar;
			}
		}

		return res;
	}

	Matrix<Type, M, N> operator-(Type scalar) const
	{
		return (*this) + (-scalar);
	}

	// scalar is a copy, so m *= m(0, 0) uses the old value throughout, even after element (0, 0)
	// has been overwritten.
	void operator*=(Type scalar)
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				_data[i][j] *= scalar;
			}
		}
	}

	void operator/=(Type scalar)
	{
		*this = (*this) * (Type(1) / scalar);
	}

	void operator+=(Type scalar)
	{
		*this = (*this) + scalar;
	}

	void operator-=(Type scalar)
	{
		*this = (*this) - scalar;
	}

	// Exact element-wise equality (NaN equals NaN, as in isEqualF).
	bool operator==(const Matrix<Type, M, N> &other) const
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				if (!isEqualF(_data[i][j], other(i, j), Type(0))) {
					return false;
				}
			}
		}

		return true;
	}

	bool operator!=(const Matrix<Type, M, N> &other) const
	{
		return !(*this == other);
	}

	Matrix<Type, N, M> transpose() const
	{
		Matrix<Type, N, M> res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res(j, i) = _data[i][j];
			}
		}

		return res;
	}

	Matrix<Type, N, M> T() const
	{
		return transpose();
	}

	// Views of a P x Q block at row x0, column y0. The const form views the
	// matrix read-only by contract: its Slice only offers reads.
	template<size_t P, size_t Q>
	const Slice<Type, P, Q, M, N> slice(size_t x0, size_t y0) const
	{
		return Slice<Type, P, Q, M, N>(x0, y0, this);
	}

	template<size_t P, size_t Q>
	Slice<Type, P, Q, M, N> slice(size_t x0, size_t y0)
	{
		return Slice<Type, P, Q, M, N>(x0, y0, this);
	}

	const Slice<Type, 1, N, M, N> row(size_t i) const
	{
		return slice<1, N>(i, 0);
	}

	Slice<Type, 1, N, M, N> row(size_t i)
	{
		return slice<1, N>(i, 0);
	}

	const Slice<Type, M, 1, M, N> col(size_t j) const
	{
		return slice<M, 1>(0, j);
	}

	Slice<Type, M, 1, M, N> col(size_t j)
	{
		return slice<M, 1>(0, j);
	}

	// The new row is passed as an N x 1 column, so the 1 x N result of row() does not fit without
	// a transpose.
	void setRow(size_t i, const Matrix<Type, N, 1> &row_in)
	{
		for (size_t j = 0; j < N; j++) {
			_data[i][j] = row_in(j, 0);
		}
	}

	void setCol(size_t j, const Matrix<Type, M, 1> &column)
	{
		for (size_t i = 0; i < M; i++) {
			_data[i][j] = column(i, 0);
		}
	}

	void setZero()
	{
		// Requires a Type whose zero value is all zero bytes, as with IEEE floats and integers.
		memset(_data, 0, sizeof(_data));
	}

	void zero()
	{
		setZero();
	}

	void setAll(Type val)
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				_data[i][j] = val;
			}
		}
	}

	void setNaN()
	{
		setAll(Type(NAN));
	}

	// Ones on the main diagonal, zero elsewhere (also for non-square sizes).
	void setIdentity()
	{
		setZero();

		// Stops at the shorter side: a 2 x 3 matrix gets ones at (0, 0) and (1, 1).
		for (size_t i = 0; i < M && i < N; i++) {
			_data[i][i] = Type(1);
		}
	}

	void identity()
	{
		setIdentity();
	}

	void swapRows(size_t a, size_t b)
	{
		if (a == b) {
			return;
		}

		for (size_t j = 0; j < N; j++) {
			const Type tmp = _data[a][j];
			_data[a][j] = _data[b][j];
			_data[b][j] = tmp;
		}
	}

	void swapCols(size_t a, size_t b)
	{
		if (a == b) {
			return;
		}

		for (size_t i = 0; i < M; i++) {
			const Type tmp = _data[i][a];
			_data[i][a] = _data[i][b];
			_data[i][b] = tmp;
		}
	}

	Matrix<Type, M, N> abs() const
	{
		Matrix<Type, M, N> res;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				res(i, j) = Type(std::fabs(_data[i][j]));
			}
		}

		return res;
	}

	// Largest and smallest element (NaN elements are skipped unless all are NaN).
	Type max() const
	{
		// Starting from an element instead of 0 gives the right result when all elements are
		// negative.
		Type max_val = _data[0][0];

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				const Type val = _data[i][j];

				// Comparisons with NaN are false, so a NaN val never replaces a number. The isnan
				// test handles a NaN start value: {NaN, 2, 1} goes from NaN to 2 and stays there.
				if (val > max_val || std::isnan(max_val)) {
					max_val = val;
				}
			}
		}

		return max_val;
	}

	Type min() const
	{
		Type min_val = _data[0][0];

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				const Type val = _data[i][j];

				if (val < min_val || std::isnan(min_val)) {
					min_val = val;
				}
			}
		}

		return min_val;
	}

	bool isAllFinite() const
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				if (!std::isfinite(_data[i][j])) {
					return false;
				}
			}
		}

		return true;
	}

	// Not the opposite of isAllFinite(): with a single NaN among numbers both return false.
	bool isAllNan() const
	{
		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				if (!std::isnan(_data[i][j])) {
					return false;
				}
			}
		}

		return true;
	}

	// Size of the text buffer print() uses: 15 characters per element, one
	// new line per row and the terminator.
	static constexpr size_t STRING_LENGTH = M * N * 15 + M + 1;

	// Formats every element as "\t%8.8g", a new line after each row. Returns
	// false if buf (of len bytes) was too small; the text is cut but terminated.
	bool write_string(char *buf, size_t len) const
	{
		// With no room even for the terminator, buf is left untouched.
		if (len == 0) {
			return false;
		}

		buf[0] = '\0';
		size_t used = 0;

		for (size_t i = 0; i < M; i++) {
			for (size_t j = 0; j < N; j++) {
				// The cast matches %g, which takes a double. snprintf returns the length the full
				// text needs without the terminator, so n equal to the space left already means a
				// cut.
				const int n = snprintf(buf + used, len - used, "\t%8.8g", static_cast<double>(_data[i][j]));

				if (n < 0 || static_cast<size_t>(n) >= len - used) {
					return false;
				}

				used += static_cast<size_t>(n);
			}

			// The new line and the terminator need two bytes: with len = 10, used may be at most 8
			// here.
			if (used + 1 >= len) {
				return false;
			}

			buf[used++] = '\n';
			buf[used] = '\0';
		}

		return true;
	}

	void print() const
	{
		// For 3 x 3 this is 9 * 15 + 3 + 1 = 139 bytes on the stack. The 15 characters hold a tab
		// and a number as long as -1.2345678e-38.
		char buf[STRING_LENGTH];
		write_string(buf, sizeof(buf));
		printf("%s\n", buf);
	}
};

// Type is deduced from both arguments, so a float matrix needs 2.f * m; 2 * m does not compile.
template<typename Type, size_t M, size_t N>
Matrix<Type, M, N> operator*(Type scalar, const Matrix<Type, M, N> &other)
{
	return other * scalar;
}

// Element-wise comparison within eps.
template<typename Type, size_t M, size_t N>
bool isEqual(const Matrix<Type, M, N> &x, const Matrix<Type, M, N> &y, const Type eps = Type(1e-4f))
{
	for (size_t i = 0; i < M; i++) {
		for (size_t j = 0; j < N; j++) {
			if (!isEqualF(x(i, j), y(i, j), eps)) {
				return false;
			}
		}
	}

	return true;
}

template<typename Type, size_t M, size_t N>
Matrix<Type, M, N> zeros()
{
	return Matrix<Type, M, N>();
}

template<typename Type, size_t M, size_t N>
Matrix<Type, M, N> ones()
{
	Matrix<Type, M, N> m;
	m.setAll(Type(1));
	return m;
}

template<typename Type, size_t M, size_t N>
Matrix<Type, M, N> nans()
{
	Matrix<Type, M, N> m;
	m.setNaN();
	return m;
}

// Element-wise bounds.
template<typename Type, size_t M, size_t N>
Matrix<Type, M, N> min(const Matrix<Type, M, N> &x, const Matrix<Type, M, N> &y)
{
	Matrix<Type, M, N> m;

	for (size_t i = 0; i < M; i++) {
		for (size_t j = 0; j < N; j++) {
			// If either element is NaN the comparison is false and y's element is taken, so the
			// order of the arguments matters. max() below behaves the same way.
			m(i, j) = x(i, j) < y(i, j) ? x(i, j) : y(i, j);
		}
	}

	return m;
}

template<typename Type, size_t M, size_t N>
Matrix<Type, M, N> max(const Matrix<Type, M, N> &x, const Matrix<Type, M, N> &y)
{
	Matrix<Type, M, N> m;

	for (size_t i = 0; i < M; i++) {
		for (size_t j = 0; j < N; j++) {
			m(i, j) = x(i, j) > y(i, j) ? x(i, j) : y(i, j);
		}
	}

	return m;
}

template<typename Type, size_t M, size_t N>
Matrix<Type, M, N> constrain(const Matrix<Type, M, N> &x, const Matrix<Type, M, N> &lower, const Matrix<Type, M, N> &upper)
{
	// The upper bound is applied last and wins where lower exceeds upper. A NaN in x becomes the
	// lower bound, because max() then takes its second argument.
	return min(max(x, lower), upper);
}

template<typename Type, size_t M, size_t N>
Matrix<Type, M, N> constrain(const Matrix<Type, M, N> &x, Type lower, Type upper)
{
	Matrix<Type, M, N> m;

	for (size_t i = 0; i < M; i++) {
		for (size_t j = 0; j < N; j++) {
			const Type v = x(i, j);
			// Both comparisons are false for NaN, so here a NaN element stays NaN.
			m(i, j) = v < lower ? lower : (v > upper ? upper : v);
		}
	}

	return m;
}

} // namespace matrix

/**
 * @file math.hpp
 *
 * The matrix library: fixed-size matrices and vectors, rotations and a few
 * numerical algorithms, all value types without allocation. Include this
 * header rather than the single parts.
 */

#pragma once

#include "helper_functions.hpp"
#include "Matrix.hpp"
#include "Slice.hpp"
#include "Vector.hpp"
#include "SquareMatrix.hpp"
#include "Vector2.hpp"
#include "Vector3.hpp"
#include "Dcm.hpp"
#include "Euler.hpp"
#include "AxisAngle.hpp"
#include "Quaternion.hpp"
#include "PseudoInverse.hpp"

namespace matrix
{

template<typename Type>
using Vector4 = Vector<Type, 4>;

using Vector4f = Vector<float, 4>;
using Vector6f = Vector<float, 6>;
using Matrix4f = SquareMatrix<float, 4>;
using Matrix6f = SquareMatrix<float, 6>;

} // namespace matrix

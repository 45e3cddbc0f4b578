// Instantiates the matrix templates under the firmware's compile options.
#include <matrix/math.hpp>

using namespace matrix;

// Explicit instantiation compiles the non-template members of these classes even where nothing
// calls them. Function templates such as geninv, inv and wrap_pi need a call with concrete types,
// which matrix_firmware_check supplies.
template class matrix::Matrix<float, 6, 16>;
template class matrix::SquareMatrix<float, 6>;
template class matrix::Vector<float, 16>;
template class matrix::Vector2<float>;
template class matrix::Vector3<float>;
template class matrix::Quaternion<float>;
template class matrix::Dcm<float>;
template class matrix::Euler<float>;
template class matrix::AxisAngle<float>;
template class matrix::Vector2<double>;

bool matrix_firmware_check(const Matrix<float, 6, 16> &G, Matrix<float, 16, 6> &X, SquareMatrix<float, 9> &A)
{
	const Quatf q(Vector3f(1.f, 0.f, 0.f), Vector3f(0.f, 1.f, 0.f));
	const Eulerf e(q);
	const float w = wrap_pi(e.psi()) + wrap_2pi(e.phi());
	SquareMatrix<float, 9> Ai;
	size_t rank = 0;
	fullRankCholesky(SquareMatrix<float, 6>(G * G.transpose()), rank);
	// The results feed the return value; a failed geninv skips inv.
	return geninv(G, X) && inv(A, Ai) && w > 0.f && rank > 0;
}

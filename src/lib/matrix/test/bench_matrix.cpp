// Hot matrix operations of the control loops.
#include <benchmark/benchmark.h>

#include <matrix/math.hpp>

using namespace matrix;

// Each benchmark builds its operands before the timed loop and hands results to DoNotOptimize so
// the compiler cannot drop the work. The quaternion loops feed each result into the next
// iteration, which makes the steps depend on one another. The inverse loops keep their input and
// pass it through DoNotOptimize as well.
static void BM_QuaternionProduct(benchmark::State &state)
{
	Quatf p(Eulerf(0.1f, -0.2f, 0.3f));
	const Quatf q(Eulerf(-0.05f, 0.02f, 0.01f));

	for (auto _ : state) {
		p = p * q;
		benchmark::DoNotOptimize(p);
	}
}
BENCHMARK(BM_QuaternionProduct);

static void BM_QuaternionRotateVector(benchmark::State &state)
{
	const Quatf q(Eulerf(0.1f, -0.2f, 0.3f));
	Vector3f v(1.f, 2.f, 3.f);

	for (auto _ : state) {
		v = q.rotateVector(v);
		benchmark::DoNotOptimize(v);
	}
}
BENCHMARK(BM_QuaternionRotateVector);

static void BM_Inverse3x3(benchmark::State &state)
{
	const float data[9] = {4.f, 1.f, 0.5f, 1.f, 3.f, 0.2f, 0.5f, 0.2f, 2.f};
	SquareMatrix<float, 3> A(data);

	for (auto _ : state) {
		// A never changes, so without this the compiler could compute the inverse once outside the
		// loop.
		benchmark::DoNotOptimize(A);
		SquareMatrix<float, 3> Ai = A.I();
		benchmark::DoNotOptimize(Ai);
	}
}
BENCHMARK(BM_Inverse3x3);

static void BM_PseudoInverse16x6(benchmark::State &state)
{
	// A 6 x 16 effectiveness matrix of a quadrotor-like layout, padded.
	Matrix<float, 6, 16> G;

	// Columns 8 to 15 keep their initial zeros.
	for (size_t j = 0; j < 8; j++) {
		const float a = float(j) * 0.785398f;
		G(0, j) = -std::sin(a);
		G(1, j) = std::cos(a);
		G(2, j) = (j % 2) ? 0.05f : -0.05f;
		G(5, j) = -1.f;
		G(3, j) = 0.1f * float(j % 3);
		G(4, j) = 0.05f * float((j + 1) % 2);
	}

	Matrix<float, 16, 6> X;

	for (auto _ : state) {
		benchmark::DoNotOptimize(G);
		const bool ok = geninv(G, X);
		benchmark::DoNotOptimize(ok);
		benchmark::DoNotOptimize(X);
	}
}
BENCHMARK(BM_PseudoInverse16x6);

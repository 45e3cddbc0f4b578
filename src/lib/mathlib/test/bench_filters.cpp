// One step of the filters on the rate-control path.
#include <benchmark/benchmark.h>

#include <cmath>

#include <mathlib/mathlib.h>

static void BM_LowPassFilter2pApply(benchmark::State &state)
{
	// 80 Hz lies between the 8 Hz floor (0.1 % of 8000) and Nyquist at 4000, so the filter runs
	// with real coefficients instead of passing through.
	math::LowPassFilter2p<float> lpf(8000.f, 80.f);
	float x = 0.3f;

	for (auto _ : state) {
		// Makes the compiler assume x may have changed, so the step cannot be precomputed for a
		// constant input.
		benchmark::DoNotOptimize(x);
		float y = lpf.apply(x);
		benchmark::DoNotOptimize(y);
	}
}
BENCHMARK(BM_LowPassFilter2pApply);

static void BM_LowPassFilter2pApplyVector3(benchmark::State &state)
{
	math::LowPassFilter2p<matrix::Vector3f> lpf(8000.f, 80.f);
	matrix::Vector3f x(0.3f, -0.1f, 0.2f);

	for (auto _ : state) {
		benchmark::DoNotOptimize(x);
		matrix::Vector3f y = lpf.apply(x);
		benchmark::DoNotOptimize(y);
	}
}
BENCHMARK(BM_LowPassFilter2pApplyVector3);

static void BM_NotchFilterStep(benchmark::State &state)
{
	math::NotchFilter<float> notch;
	notch.setParameters(8000.f, 120.f, 20.f);
	float x = 0.3f;

	for (auto _ : state) {
		benchmark::DoNotOptimize(x);
		// applyArray overwrites its input, so a fresh copy keeps every pass on the same 0.3.
		float s[1] = {x};
		notch.applyArray(s, 1);
		benchmark::DoNotOptimize(s[0]);
	}
}
BENCHMARK(BM_NotchFilterStep);

static void BM_NotchFilterFifoBlock(benchmark::State &state)
{
	// A FIFO read of 32 samples filtered in place.
	math::NotchFilter<float> notch;
	notch.setParameters(8000.f, 120.f, 20.f);
	float block[32];

	for (int i = 0; i < 32; i++) {
		block[i] = std::sin(0.1f * float(i));
	}

	for (auto _ : state) {
		// State carries over between blocks, so priming happens only at the first sample of the
		// first pass.
		notch.applyArray(block, 32);
		benchmark::DoNotOptimize(block);
	}
}
BENCHMARK(BM_NotchFilterFifoBlock);

// The integrators' cost per sample and per output interval.
#include <benchmark/benchmark.h>

#include <vehicle_imu/Integrator.hpp>

#include <cmath>

using matrix::Vector3f;

template<typename T>
static void BM_IntegratorPut(benchmark::State &state)
{
	T integ;
	integ.set_reset_samples(255);
	integ.set_reset_interval(1.f);
	Vector3f rate(0.1f, -0.2f, 0.3f);
	int k = 0;

	for (auto _ : state) {
		// Only x varies, so the rotation axis moves and the coning terms do not vanish; the sine
		// is timed in both variants.
		rate(0) = 0.1f * std::sin(0.01f * static_cast<float>(k++));
		// 125 µs is the spacing at 8 kHz, so 40 samples span 5 ms.
		integ.put(rate, 0.000125f);
		benchmark::DoNotOptimize(integ);

		if (integ.integrated_samples() == 40) {
			Vector3f delta;
			uint16_t dt = 0;
			integ.reset(delta, dt);
			benchmark::DoNotOptimize(delta);
		}
	}
}
// Both run the same loop, so their time difference is the coning correction's cost.
BENCHMARK_TEMPLATE(BM_IntegratorPut, sensors::Integrator);
BENCHMARK_TEMPLATE(BM_IntegratorPut, sensors::IntegratorConing);

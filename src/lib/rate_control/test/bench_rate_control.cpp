// One rate-controller update, the work done for every gyro sample.

#include <rate_control/RateControl.hpp>

#include <benchmark/benchmark.h>

using matrix::Vector3f;

static void BM_RateControlUpdate(benchmark::State &state)
{
	RateControl rc;
	rc.setGains(Vector3f(0.15f, 0.15f, 0.2f), Vector3f(0.2f, 0.2f, 0.1f), Vector3f(0.003f, 0.003f, 0.f));
	rc.setIntegratorLimit(Vector3f(0.3f, 0.3f, 0.3f));
	rc.setFeedForwardGain(Vector3f(0.01f, 0.01f, 0.f));
	rc.setSaturationStatus(matrix::Vector3<bool>(false, true, false), matrix::Vector3<bool>(false, false, true));

	Vector3f rate(0.1f, -0.2f, 0.05f);
	const Vector3f rate_sp(0.5f, 0.3f, -0.4f);
	const Vector3f accel(1.f, -2.f, 0.5f);

	for (auto _ : state) {
		Vector3f torque = rc.update(rate, rate_sp, accel, 0.000125f, false);
		benchmark::DoNotOptimize(torque);
		// Keep the input moving so the update cannot be folded away.
		rate(0) += 1e-7f;
	}
}
BENCHMARK(BM_RateControlUpdate);

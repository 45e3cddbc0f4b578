// Cost of a time read and of entering and cancelling a callout, on the fake clock.

#include <tav_test/fake_os.h>

#include <benchmark/benchmark.h>
#include <drivers/drv_hrt.h>
#include <emulation/chip/tim3.h>

namespace
{

void start_timer()
{
	fake_os::reset(0);
	emu::tim3_reset();
	emu::tim3_attach();
	hrt_init();
}

void noop(void *) {}

void BM_hrt_absolute_time(benchmark::State &state)
{
	start_timer();

	for (auto _ : state) {
		benchmark::DoNotOptimize(hrt_absolute_time());
	}
}
BENCHMARK(BM_hrt_absolute_time);

// Enters one entry behind `range(0)` queued ones, then cancels it.
void BM_hrt_call_after_cancel(benchmark::State &state)
{
	start_timer();
	const int64_t queued = state.range(0);
	hrt_call others[64] {};

	for (int64_t i = 0; i < queued; i++) {
		hrt_call_after(&others[i], 10000 + static_cast<hrt_abstime>(i), noop, nullptr);
	}

	hrt_call entry{};

	for (auto _ : state) {
		hrt_call_after(&entry, 20000, noop, nullptr);
		hrt_cancel(&entry);
	}

	for (int64_t i = 0; i < queued; i++) {
		hrt_cancel(&others[i]);
	}
}
BENCHMARK(BM_hrt_call_after_cancel)->Arg(0)->Arg(8)->Arg(64);

} // namespace

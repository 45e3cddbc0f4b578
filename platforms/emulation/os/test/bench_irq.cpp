// Interrupt emulation: the bookkeeping of raising a vector, and a raise
// followed by the handler's run on the interrupt thread (real clock).

#include <benchmark/benchmark.h>

#include <emulation/irq.h>

#include <atomic>

namespace
{
constexpr int kVector = 44;
std::atomic<uint32_t> g_handled{0};

int count_isr(int, void *, void *)
{
	g_handled.fetch_add(1);
	return 0;
}

// A disabled vector stays pending: only the bookkeeping of the raise is measured.
void BM_RaisePendingDisabled(benchmark::State &state)
{
	irq_attach(kVector, count_isr, nullptr);
	up_disable_irq(kVector);

	for (auto _ : state) {
		emu::raise_irq(kVector);
	}

	irq_attach(kVector, nullptr, nullptr);
}

// Enabling and disabling a vector that is pending.
void BM_EnableDisablePending(benchmark::State &state)
{
	const irqstate_t flags = up_irq_save();
	irq_attach(kVector, count_isr, nullptr);
	emu::raise_irq(kVector);

	for (auto _ : state) {
		up_enable_irq(kVector);
		up_disable_irq(kVector);
	}

	irq_attach(kVector, nullptr, nullptr);
	up_irq_restore(flags);
}

// Raise, then wait until the interrupt thread has run the handler.
void BM_RaiseAndDispatch(benchmark::State &state)
{
	irq_attach(kVector, count_isr, nullptr);
	up_enable_irq(kVector);

	for (auto _ : state) {
		const uint32_t before = g_handled.load();
		emu::raise_irq(kVector);

		while (g_handled.load() == before) {
		}
	}

	up_disable_irq(kVector);
	irq_attach(kVector, nullptr, nullptr);
}

} // namespace

BENCHMARK(BM_RaisePendingDisabled);
BENCHMARK(BM_EnableDisablePending);
BENCHMARK(BM_RaiseAndDispatch)->UseRealTime();

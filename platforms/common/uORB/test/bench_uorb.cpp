// Publish and copy of a small and a large record, publish then update of each
// beside its floor (a memcpy and one atomic), and the wake-up of a work item and of a
// blocked task by a publication, on the emulated OS (real clock).

#include <benchmark/benchmark.h>

#include <drivers/drv_hrt.h>
#include <emulation/chip/tim3.h>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionBlocking.hpp>
#include <uORB/SubscriptionCallbackWorkItem.hpp>
#include <uORB/topics/debug_key_value.h>
#include <uORB/topics/debug_value.h>
#include <uORB/topics/debug_vect.h>
#include <uORB/topics/orb_test.h>
#include <uORB/topics/orb_test_large.h>

#include <emulation/task.h>

#include <atomic>
#include <cstring>
#include <semaphore.h>

namespace
{

void start_bus()
{
	static const bool started = [] {
		emu::tim3_attach();
		hrt_init();
		uorb_start();
		tav::WorkQueueManagerStart();
		return true;
	}();
	(void)started;
}

template<typename T>
void publish(benchmark::State &state, const orb_metadata *meta)
{
	start_bus();
	uORB::Publication<T> pub{meta};
	T rec{};

	for (auto _ : state) {
		rec.val++;
		benchmark::DoNotOptimize(pub.publish(rec));
	}

	state.SetBytesProcessed(state.iterations() * sizeof(T));
}

template<typename T>
void copy(benchmark::State &state, const orb_metadata *meta)
{
	start_bus();
	uORB::Publication<T> pub{meta};
	T rec{};
	pub.publish(rec);
	uORB::Subscription sub{meta};

	for (auto _ : state) {
		benchmark::DoNotOptimize(sub.copy(&rec));
	}

	state.SetBytesProcessed(state.iterations() * sizeof(T));
}

void BM_PublishSmall(benchmark::State &state) { publish<orb_test_s>(state, ORB_ID(orb_test)); }
void BM_PublishLarge(benchmark::State &state) { publish<orb_test_large_s>(state, ORB_ID(orb_test_large)); }
void BM_CopySmall(benchmark::State &state) { copy<orb_test_s>(state, ORB_ID(orb_multitest)); }
void BM_CopyLarge(benchmark::State &state) { copy<orb_test_large_s>(state, ORB_ID(orb_test_large)); }

// The floor for publish then update: one copy of the record and one atomic
// count, with nothing else of the bus.
template<typename T>
void memcpy_atomic(benchmark::State &state)
{
	static T slot{};
	static std::atomic<uint32_t> generation{0};
	T rec{};

	for (auto _ : state) {
		rec.timestamp++;
		memcpy(&slot, &rec, sizeof(rec));
		generation.fetch_add(1);
		benchmark::ClobberMemory();
	}

	state.SetBytesProcessed(state.iterations() * sizeof(T));
}

// Publish then update: what one writer and one reader cost per record.
template<typename T>
void publish_update(benchmark::State &state, const orb_metadata *meta)
{
	start_bus();
	uORB::Publication<T> pub{meta};
	T rec{};
	pub.publish(rec);
	uORB::Subscription sub{meta};

	for (auto _ : state) {
		rec.timestamp++;
		pub.publish(rec);
		benchmark::DoNotOptimize(sub.update(&rec));
	}

	state.SetBytesProcessed(state.iterations() * sizeof(T));
}

void BM_MemcpyAtomicSmall(benchmark::State &state) { memcpy_atomic<debug_value_s>(state); }
void BM_PublishUpdateSmall(benchmark::State &state) { publish_update<debug_value_s>(state, ORB_ID(debug_value)); }
void BM_MemcpyAtomicLarge(benchmark::State &state) { memcpy_atomic<orb_test_large_s>(state); }
void BM_PublishUpdateLarge(benchmark::State &state) { publish_update<orb_test_large_s>(state, ORB_ID(orb_test_large)); }

// A work item that reads its topic and signals the benchmark.
class WakeItem : public tav::WorkItem
{
public:
	explicit WakeItem(const orb_metadata *meta) :
		WorkItem("uorb_bench_wake", tav::wq_configurations::hp_default),
		sub(this, meta)
	{
		sem_init(&ran, 0, 0);
	}

	~WakeItem() override
	{
		Deinit();
		sem_destroy(&ran);
	}

	void Run() override
	{
		debug_vect_s rec;
		sub.update(&rec);
		sem_post(&ran);
	}

	uORB::SubscriptionCallbackWorkItem sub;
	sem_t ran;
};

// Publication -> callback -> work queue thread runs the item -> it signals.
void BM_CallbackWakesWorkItem(benchmark::State &state)
{
	start_bus();
	uORB::Publication<debug_vect_s> pub{ORB_ID(debug_vect)};
	WakeItem item{ORB_ID(debug_vect)};
	item.sub.registerCallback();
	debug_vect_s rec{};

	for (auto _ : state) {
		rec.x += 1.f;
		pub.publish(rec);
		sem_wait(&item.ran);
	}
}

// Publication -> blocked task wakes in updatedBlocking() -> it answers on a
// second topic, which wakes the benchmark's own blocking subscription.
std::atomic<bool> g_echo_stop{false};

int echo_task(int, char **)
{
	uORB::SubscriptionBlocking<debug_vect_s> ping{ORB_ID(debug_vect)};
	uORB::Publication<debug_key_value_s> pong{ORB_ID(debug_key_value)};
	debug_key_value_s answer{};

	while (!g_echo_stop.load()) {
		if (ping.updatedBlocking(100000)) {
			debug_vect_s rec;
			ping.update(&rec);
			answer.value = rec.x;
			pong.publish(answer);
		}
	}

	return 0;
}

void BM_CallbackWakesBlockedTask(benchmark::State &state)
{
	start_bus();
	uORB::Publication<debug_vect_s> ping{ORB_ID(debug_vect)};
	uORB::SubscriptionBlocking<debug_key_value_s> pong{ORB_ID(debug_key_value)};
	pong.registerCallback();
	g_echo_stop.store(false);
	char name[] = "uorb_bench_echo";
	char *const argv[] = {name, nullptr};
	const int pid = emu::task_spawn(name, 100, 4096, echo_task, argv);
	debug_vect_s rec{};
	debug_key_value_s answer{};

	for (auto _ : state) {
		rec.x += 1.f;
		ping.publish(rec);

		while (!pong.updatedBlocking(1000000)) {
		}

		pong.update(&answer);
	}

	g_echo_stop.store(true);
	emu::task_join(pid);
}

} // namespace

BENCHMARK(BM_PublishSmall);
BENCHMARK(BM_PublishLarge);
BENCHMARK(BM_CopySmall);
BENCHMARK(BM_CopyLarge);
BENCHMARK(BM_MemcpyAtomicSmall);
BENCHMARK(BM_PublishUpdateSmall);
BENCHMARK(BM_MemcpyAtomicLarge);
BENCHMARK(BM_PublishUpdateLarge);
BENCHMARK(BM_CallbackWakesWorkItem)->UseRealTime();
BENCHMARK(BM_CallbackWakesBlockedTask)->UseRealTime();

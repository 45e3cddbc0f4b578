// The clock and the callout queue on the simulated clock.

#include <tav_test/hrt_fixture.h>

#include <tav_arch/chip.h>
#include <tav_arch/stm32_tim.h>

#include <functional>
#include <vector>

namespace
{

struct Fired {
	int id;
	hrt_abstime at;
};

// A callout client that logs when it runs and may act from its callout.
struct Client {
	hrt_call call{};
	int id{0};
	std::vector<Fired> *log{nullptr};
	std::function<void(Client &)> on_fire;
};

void record(void *arg)
{
	Client *c = static_cast<Client *>(arg);
	EXPECT_TRUE(up_interrupt_context());
	c->log->push_back(Fired{c->id, hrt_absolute_time()});

	if (c->on_fire) {
		c->on_fire(*c);
	}
}

uint32_t tim3(uint32_t offset)
{
	return getreg32(STM32_TIM3_BASE + offset);
}

// Runs with interrupts masked until `t`, so that due interrupts come late.
void run_masked_until(uint64_t t)
{
	const irqstate_t flags = up_irq_save();
	fake_os::run_until(t);
	up_irq_restore(flags);
}

} // namespace

TEST_F(HrtTest, ProgramsTheTimerForTheClockAndThePpmCapture)
{
	EXPECT_EQ(tim3(STM32_GTIM_PSC_OFFSET), 83u);
	EXPECT_EQ(tim3(STM32_GTIM_ARR_OFFSET), 0xFFFFu);
	// Channel 1 compares; channel 2 captures its own pin on both edges.
	EXPECT_EQ(tim3(STM32_GTIM_CCMR1_OFFSET) & (GTIM_CCMR1_CC1S_MASK | GTIM_CCMR1_CC2S_MASK), GTIM_CCMR1_CC2S_TI2);
	EXPECT_EQ(tim3(STM32_GTIM_CCER_OFFSET), GTIM_CCER_CC2E | GTIM_CCER_CC2P | GTIM_CCER_CC2NP);
	EXPECT_EQ(tim3(STM32_GTIM_DIER_OFFSET), GTIM_DIER_CC1IE | GTIM_DIER_CC2IE);
	EXPECT_EQ(tim3(STM32_GTIM_CR1_OFFSET), GTIM_CR1_CEN);

	// The first compare comes at counter value 1000.
	EXPECT_EQ(tim3(STM32_GTIM_CCR1_OFFSET), 1000u);
	fake_os::run_until(999);
	EXPECT_EQ(fake_os::irq_count(STM32_IRQ_TIM3), 0u);
	fake_os::run_until(1000);
	EXPECT_EQ(fake_os::irq_count(STM32_IRQ_TIM3), 1u);
}

TEST_F(HrtTest, TimeStaysMonotonicAcrossCounterWraps)
{
	hrt_abstime previous = hrt_absolute_time();
	EXPECT_EQ(previous, 0u);

	// Steps longer than a counter period, with no read in between: only the
	// compare interrupt at least every 50 ms sees each wrap.
	for (int step = 0; step < 40; step++) {
		fake_os::advance(70000);
		const hrt_abstime now = hrt_absolute_time();
		EXPECT_EQ(now, fake_os::now());
		EXPECT_GT(now, previous);
		previous = now;
	}

	EXPECT_GE(fake_os::irq_count(STM32_IRQ_TIM3), 40u * 70000 / 50000);
}

TEST_F(HrtTest, WithoutTheCompareInterruptAWrapGoesUnseen)
{
	// Why the compare limit matters: two reads 70 ms apart lose a period.
	up_disable_irq(STM32_IRQ_TIM3);
	fake_os::advance(70000);
	EXPECT_EQ(hrt_absolute_time(), fake_os::now() - 65536);
}

TEST_F(HrtTest, StoresAndMeasuresTime)
{
	fake_os::advance(123456);
	hrt_abstime stamp = 0;
	hrt_store_absolute_time(&stamp);
	EXPECT_EQ(stamp, 123456u);
	fake_os::advance(789);
	EXPECT_EQ(hrt_elapsed_time(&stamp), 789u);
}

TEST_F(HrtTest, OneShotFiresAtItsDeadlineButNeverSoonerThanTheLeadTime)
{
	const struct {
		hrt_abstime delay;
		hrt_abstime fires_after;
	} cases[] = {
		{0, 50}, {1, 50}, {50, 50}, {51, 51}, {1000, 1000}, {50000, 50000},
		// Beyond the 50 ms compare limit the intermediate compare at +50000 finds the
		// deadline less than 50 us ahead and comes back at the lead time.
		{50001, 50050}, {50051, 50051}, {200000, 200000},
	};

	fake_os::advance(12345);

	for (const auto &c : cases) {
		SCOPED_TRACE(c.delay);
		std::vector<Fired> log;
		Client client;
		client.log = &log;
		const hrt_abstime start = fake_os::now();
		hrt_call_after(&client.call, c.delay, record, &client);

		fake_os::run_until(start + c.fires_after - 1);
		EXPECT_TRUE(log.empty());
		fake_os::run_until(start + c.fires_after);
		ASSERT_EQ(log.size(), 1u);
		EXPECT_EQ(log[0].at, start + c.fires_after);
		EXPECT_EQ(client.call.deadline, 0u);

		fake_os::advance(100000);
		EXPECT_EQ(log.size(), 1u);
	}
}

TEST_F(HrtTest, EqualDeadlinesFireInEntryOrder)
{
	std::vector<Fired> log;
	Client clients[5];

	for (int i = 0; i < 5; i++) {
		clients[i].id = i;
		clients[i].log = &log;
	}

	fake_os::advance(5000);
	const hrt_abstime start = fake_os::now();
	hrt_call_after(&clients[0].call, 1000, record, &clients[0]);
	hrt_call_after(&clients[1].call, 1000, record, &clients[1]);
	hrt_call_after(&clients[2].call, 1000, record, &clients[2]);
	hrt_call_after(&clients[3].call, 500, record, &clients[3]);
	hrt_call_after(&clients[4].call, 1000, record, &clients[4]);
	// Re-arming replaces the old place in the queue: now last among equals.
	hrt_call_after(&clients[1].call, 1000, record, &clients[1]);

	fake_os::run_until(start + 2000);

	const int order[] = {3, 0, 2, 4, 1};
	ASSERT_EQ(log.size(), 5u);

	for (size_t i = 0; i < log.size(); i++) {
		EXPECT_EQ(log[i].id, order[i]);
		EXPECT_EQ(log[i].at, start + (order[i] == 3 ? 500 : 1000));
	}
}

TEST_F(HrtTest, PeriodicKeepsItsPhaseAndCatchesUpWhenLate)
{
	std::vector<Fired> log;
	Client client;
	client.log = &log;
	fake_os::advance(777);
	const hrt_abstime start = fake_os::now();
	hrt_call_every(&client.call, 1000, 1000, record, &client);

	fake_os::run_until(start + 3000);
	// The interrupt comes 2500 us after the deadline at +4000: the entries
	// due at +5000 and +6000 have passed too and run at once.
	run_masked_until(start + 6500);
	fake_os::run_until(start + 8000);

	const hrt_abstime expected[] = {1000, 2000, 3000, 6500, 6500, 6500, 7000, 8000};
	ASSERT_EQ(log.size(), sizeof(expected) / sizeof(expected[0]));

	for (size_t i = 0; i < log.size(); i++) {
		EXPECT_EQ(log[i].at, start + expected[i]) << "call " << i;
	}

	EXPECT_EQ(client.call.deadline, start + 9000);
	hrt_cancel(&client.call);
}

TEST_F(HrtTest, CancelStopsAQueuedEntryAndClearsIt)
{
	constexpr hrt_abstime NEVER = ~hrt_abstime{0};
	const struct {
		const char *name;
		void (*arm)(Client &);
		hrt_abstime cancel_at;
		size_t fires;
	} cases[] = {
		{"queued one-shot", [](Client & c) { hrt_call_after(&c.call, 1000, record, &c); }, 500, 0},
		{"queued periodic", [](Client & c) { hrt_call_every(&c.call, 1000, 1000, record, &c); }, 2500, 2},
		{"idle entry", [](Client &) {}, 500, 0},
		{"one-shot that has run", [](Client & c) { hrt_call_after(&c.call, 100, record, &c); }, 500, 1},
		{
			"periodic cancelled by its own callout", [](Client & c)
			{
				c.on_fire = [](Client & self) { if (self.log->size() == 2) { hrt_cancel(&self.call); } };
				hrt_call_every(&c.call, 1000, 1000, record, &c);
			}, NEVER, 2
		},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Fired> log;
		std::vector<Fired> bystander_log;
		Client client;
		client.log = &log;
		Client bystander;
		bystander.log = &bystander_log;

		const hrt_abstime start = fake_os::now();
		hrt_call_every(&bystander.call, 700, 700, record, &bystander);
		c.arm(client);

		if (c.cancel_at != NEVER) {
			fake_os::run_until(start + c.cancel_at);
			hrt_cancel(&client.call);
			EXPECT_EQ(client.call.deadline, 0u);
			EXPECT_EQ(client.call.period, 0u);
		}

		fake_os::run_until(start + 5000);
		EXPECT_EQ(log.size(), c.fires);
		EXPECT_EQ(client.call.deadline, 0u);
		EXPECT_EQ(client.call.period, 0u);
		// The rest of the queue is untouched.
		EXPECT_EQ(bystander_log.size(), 7u);
		hrt_cancel(&bystander.call);
	}
}

TEST_F(HrtTest, LatencyIsCountedInItsBucket)
{
	const struct {
		hrt_abstime late;
		unsigned bucket;
	} cases[] = {
		{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 2}, {6, 3}, {10, 3}, {11, 4}, {20, 4}, {50, 5},
		{51, 6}, {100, 6}, {101, 7}, {1000, 7}, {1001, 8}, {30000, 8},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.late);
		// The compare value 65530 lies just before a counter wrap, so most
		// latencies are measured across it.
		const hrt_abstime deadline = ((fake_os::now() + 2000) / 65536 + 1) * 65536 - 6;
		fake_os::run_until(deadline - 1000);
		hrt_latency_reset();

		std::vector<Fired> log;
		Client client;
		client.log = &log;
		hrt_call_after(&client.call, 1000, record, &client);
		run_masked_until(deadline + c.late);

		ASSERT_EQ(log.size(), 1u);
		EXPECT_EQ(log[0].at, deadline + c.late);

		for (unsigned i = 0; i <= LATENCY_BUCKET_COUNT; i++) {
			EXPECT_EQ(latency_counters[i], i == c.bucket ? 1u : 0u) << "bucket " << i;
		}
	}
}

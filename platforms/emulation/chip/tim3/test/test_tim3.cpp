// The TIM3 model at register level, on the fake clock.

#include <emulation/chip/tim3.h>
#include <emulation/irq.h>
#include <emulation/registers.h>

#include <tav_test/fake_os.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Byte offsets from TIM3_BASE, added by get() and put().
enum : uint32_t {
	CR1 = 0x00, CR2 = 0x04, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCER = 0x20,
	CNT = 0x24, PSC = 0x28, ARR = 0x2C, CCR1 = 0x34, CCR2 = 0x38,
};

constexpr uint32_t CEN = 1u << 0;
constexpr uint32_t UIF = 1u << 0, CC1IF = 1u << 1, CC2IF = 1u << 2, CC1OF = 1u << 9, CC2OF = 1u << 10;
constexpr uint32_t CC1IE = 1u << 1, CC2IE = 1u << 2;
constexpr uint32_t UG = 1u << 0, CC1G = 1u << 1, CC2G = 1u << 2;
// Both channels can listen to the same line TI2, but the selecting value differs: 2 in channel 1's
// field, 1 in channel 2's field, which starts at bit 8.
constexpr uint32_t CC1S_TI2 = 2u << 0, CC1S_TI1 = 1u << 0, CC2S_TI2 = 1u << 8;
// The polarity bits act together: neither means rising, P alone falling, and P with NP both edges.
constexpr uint32_t CC1E = 1u << 0, CC1P = 1u << 1, CC1NP = 1u << 3;
constexpr uint32_t CC2E = 1u << 4, CC2P = 1u << 5, CC2NP = 1u << 7;

uint32_t get(uint32_t offset)
{
	return getreg32(emu::TIM3_BASE + offset);
}

void put(uint32_t offset, uint32_t value)
{
	putreg32(value, emu::TIM3_BASE + offset);
}

// What the handler saw on one interrupt, taken before it cleared the flags.
struct Interrupt {
	uint64_t at;
	uint32_t status;
	uint32_t ccr1;
	uint32_t ccr2;
};

class Tim3Test : public ::testing::Test
{
protected:
	void SetUp() override { restart(); }

	// Fresh clock and model, a recording handler attached, 1 MHz counter.
	void restart()
	{
		// The clock goes back to 0 before the model is reset, so times and counts in the tests
		// both start at 0. Table-driven tests call restart() for each row.
		fake_os::reset(0);
		emu::tim3_reset();
		emu::tim3_attach();
		interrupts.clear();
		irq_attach(emu::TIM3_IRQ, isr, this);
		up_enable_irq(emu::TIM3_IRQ);
		// 84 MHz / (83 + 1) is 1 MHz, one count per microsecond, so below 65536 counter values and
		// times are the same numbers.
		put(PSC, 83);
	}

	// Records the flags and both channel registers, then clears what it read.
	static int isr(int, void *, void *arg)
	{
		Tim3Test *self = static_cast<Tim3Test *>(arg);
		// Status has to be read before CCR1 and CCR2, because reading a capture register clears
		// its flag.
		const uint32_t status = get(SR);
		self->interrupts.push_back(Interrupt{fake_os::now(), status, get(CCR1), get(CCR2)});
		// A 0 clears a flag and a 1 leaves it alone. Writing the complement clears the flags just
		// read and keeps any other flag in the mask that was set since.
		put(SR, ~status & 0x1E5F);
		return 0;
	}

	void inject(std::initializer_list<emu::PpmEdge> edges)
	{
		// The model takes a pointer and a count, so the braced list is first copied into a vector.
		const std::vector<emu::PpmEdge> list(edges);
		ASSERT_TRUE(emu::tim3_inject_ppm_edges(list.data(), list.size()));
	}

	std::vector<Interrupt> interrupts;
};

} // namespace

TEST_F(Tim3Test, CounterFollowsTheEmulatedClock)
{
	// With PSC 0 and ARR 999, 100 us are 8400 ticks, and 8400 mod 1000 is 400. With PSC 167 a
	// count lasts 2 us, so 1001 us read as 500, rounded down.
	const struct {
		uint32_t psc;
		uint32_t arr;
		uint64_t at;
		uint32_t count;
	} cases[] = {
		{83, 0xFFFF, 0, 0},
		{83, 0xFFFF, 65535, 65535},
		{83, 0xFFFF, 65536, 0},
		{83, 0xFFFF, 1000000, 1000000 % 65536},
		{0, 0xFFFF, 100, 8400},
		{0, 999, 100, 400},
		{167, 0xFFFF, 1001, 500},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "psc " << c.psc << " arr " << c.arr << " at " << c.at);
		restart();
		put(PSC, c.psc);
		put(ARR, c.arr);
		fake_os::run_until(c.at);
		// CR1.CEN is never set in this test: the model's counter runs without it, and the bit only
		// gates compare matches.
		EXPECT_EQ(get(CNT), c.count);
	}
}

TEST_F(Tim3Test, CounterWritesAndUpdateEventsShiftThePhase)
{
	fake_os::run_until(5000);
	put(CNT, 100);
	fake_os::run_until(5010);
	EXPECT_EQ(get(CNT), 110u);
	// Writing CNT moves the counter but raises no update flag, unlike EGR.UG below.
	EXPECT_EQ(get(SR) & UIF, 0u);

	fake_os::run_until(6000);
	put(EGR, UG);
	EXPECT_EQ(get(CNT), 0u);
	EXPECT_EQ(get(SR), UIF);
	put(SR, 0);

	// The next overflow sets UIF again, one period later.
	fake_os::run_until(6000 + 65535);
	EXPECT_EQ(get(SR) & UIF, 0u);
	// The counter was 0 at 6000 and wraps after 65536 counts. The check one microsecond earlier
	// pins down the exact moment.
	fake_os::run_until(6000 + 65536);
	EXPECT_EQ(get(SR) & UIF, UIF);
	EXPECT_TRUE(interrupts.empty());
}

TEST_F(Tim3Test, StatusFlagsClearOnlyByWritingZero)
{
	put(CCMR1, CC2S_TI2);
	// The software events set both flags without any compare match or edge.
	put(EGR, CC1G | CC2G);
	EXPECT_EQ(get(SR), CC1IF | CC2IF);

	put(SR, 0xFFFF);
	EXPECT_EQ(get(SR), CC1IF | CC2IF);
	put(SR, ~CC1IF);
	EXPECT_EQ(get(SR), CC2IF);
	// CC1IF is already clear here, and writing 1 to it must not set it again.
	put(SR, CC1IF | CC2IF);
	EXPECT_EQ(get(SR), CC2IF);
	put(SR, 0);
	EXPECT_EQ(get(SR), 0u);
}

TEST_F(Tim3Test, CompareSetsItsFlagWhenTheCounterReachesCcr1)
{
	const struct {
		const char *name;
		uint32_t cr1;
		uint32_t dier;
		uint32_t ccmr1;
		uint32_t flag_after_match;
		std::vector<uint64_t> interrupts;
	} cases[] = {
		{"enabled", CEN, CC1IE, 0, 0, {1000, 1000 + 65536}},
		{"interrupt masked in DIER", CEN, 0, 0, CC1IF, {}},
		{"counter disabled", 0, CC1IE, 0, 0, {}},
		{"channel is an input", CEN, CC1IE, CC1S_TI1, 0, {}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		put(CCMR1, c.ccmr1);
		put(CCR1, 1000);
		put(DIER, c.dier);
		// CEN comes last, when the channel mode, compare value and interrupt mask are all in
		// place.
		put(CR1, c.cr1);

		fake_os::run_until(999);
		EXPECT_EQ(get(SR), 0u);
		fake_os::run_until(1000);
		// In the first row the handler has already run at 1000 and cleared the flag, so 0 is
		// expected there. Only the row with the interrupt masked still shows it.
		EXPECT_EQ(get(SR), c.flag_after_match);
		fake_os::run_until(1000 + 65536);

		std::vector<uint64_t> times;

		for (const Interrupt &in : interrupts) {
			times.push_back(in.at);
			EXPECT_EQ(in.status & CC1IF, CC1IF);
		}

		// With ARR at 0xFFFF the same value is reached once every 65536 us, hence the second match
		// at 66536.
		EXPECT_EQ(times, c.interrupts);
	}
}

TEST_F(Tim3Test, CompareFollowsRewritesOfCcr1)
{
	put(DIER, CC1IE);
	put(CCR1, 1000);
	put(CR1, CEN);
	fake_os::run_until(300);
	put(CCR1, 500);       // moved earlier
	fake_os::run_until(600);
	// The counter stands at 600, so 400 comes round again only after the wrap, at 65936.
	put(CCR1, 400);       // already passed: next period
	fake_os::run_until(400 + 65536);

	ASSERT_EQ(interrupts.size(), 2u);
	EXPECT_EQ(interrupts[0].at, 500u);
	EXPECT_EQ(interrupts[1].at, 400u + 65536);
}

TEST_F(Tim3Test, CaptureLatchesTheCounterOnTheSelectedEdges)
{
	// The line idles high: edges fall at 100 and 700, rise at 300 and 1500.
	const struct {
		const char *name;
		uint32_t ccer;
		std::vector<uint32_t> captures;
	} cases[] = {
		{"rising", CC2E, {300, 1500}},
		{"falling", CC2E | CC2P, {100, 700}},
		{"both edges", CC2E | CC2P | CC2NP, {100, 300, 700, 1500}},
		{"reserved polarity", CC2E | CC2NP, {}},
		{"capture disabled", CC2P | CC2NP, {}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		put(CCMR1, CC2S_TI2);
		put(CCER, c.ccer);
		put(DIER, CC2IE);
		put(CR1, CEN);
		inject({{100, false}, {300, false}, {700, false}, {1500, false}});
		fake_os::run_until(2000);

		std::vector<uint32_t> captures;

		for (const Interrupt &in : interrupts) {
			// Full equality, not a bit test: it also shows that no overflow flag came with the
			// capture.
			EXPECT_EQ(in.status, CC2IF);
			// Holds because all edges lie before the first wrap, while the counter equals the
			// time.
			EXPECT_EQ(in.at, in.ccr2);
			captures.push_back(in.ccr2);
		}

		EXPECT_EQ(captures, c.captures);
	}
}

TEST_F(Tim3Test, CaptureOverflowReportsALostEdge)
{
	put(CCMR1, CC2S_TI2);
	put(CCER, CC2E | CC2P | CC2NP);
	put(DIER, CC2IE);
	put(CR1, CEN);
	inject({{100, false}, {300, false}, {500, true}});

	// Two captures before the handler can run: the second overwrites the first.
	const irqstate_t flags = up_irq_save();
	fake_os::run_until(400);
	// The captures at 100 and 300 share one pending interrupt, which runs here, so the handler
	// finds only the second value, with CC2OF set.
	up_irq_restore(flags);
	// An injected overflow flag reports an edge lost outside the model.
	fake_os::run_until(500);

	// Three edges, but only two interrupts.
	ASSERT_EQ(interrupts.size(), 2u);
	EXPECT_EQ(interrupts[0].status, CC2IF | CC2OF);
	EXPECT_EQ(interrupts[0].ccr2, 300u);
	EXPECT_EQ(interrupts[1].status, CC2IF | CC2OF);
	EXPECT_EQ(interrupts[1].ccr2, 500u);
}

TEST_F(Tim3Test, ReadingACaptureAcknowledgesIt)
{
	// The handler would read CCR2 itself and clear the flag, so it is kept out of this test.
	up_disable_irq(emu::TIM3_IRQ);
	put(CCMR1, CC2S_TI2);
	put(CCER, CC2E);
	put(CR1, CEN);
	// The line starts high, so the edge at 100 falls and is ignored. Only the rise at 200 is
	// captured, which is why CC2OF stays clear.
	inject({{100, false}, {200, false}});
	fake_os::run_until(200);
	EXPECT_EQ(get(SR), CC2IF);
	EXPECT_EQ(get(CCR2), 200u);
	EXPECT_EQ(get(SR), 0u);
	// A capture register is not writable.
	put(CCR2, 7);
	EXPECT_EQ(get(CCR2), 200u);
}

TEST_F(Tim3Test, ChannelOneSelectingTheOtherPinCapturesThePpmLine)
{
	// CCMR1 = 2 routes the channel-2 pin to channel 1: no compare, captures instead.
	put(CCMR1, CC1S_TI2);
	put(CCER, CC1E | CC1P | CC1NP);
	put(DIER, CC1IE);
	put(CCR1, 1000);
	put(CR1, CEN);
	inject({{2000, false}});
	// Were the channel still comparing, the value 1000 would match at 1000 and at 66536, both
	// before 70000. The single interrupt rules that out.
	fake_os::run_until(70000);

	ASSERT_EQ(interrupts.size(), 1u);
	EXPECT_EQ(interrupts[0].status, CC1IF);
	EXPECT_EQ(interrupts[0].ccr1, 2000u);
	EXPECT_EQ(get(SR) & CC1OF, 0u);
}

TEST_F(Tim3Test, TimeOfCountGivesTheNextTimeTheCounterReadsIt)
{
	EXPECT_EQ(emu::tim3_time_of_count(1000, 0), 1000u);
	// The result lies strictly after the given time, so asking at the match itself gives the next
	// period.
	EXPECT_EQ(emu::tim3_time_of_count(1000, 1000), 1000u + 65536);
	// At 3 * 65536 the counter has just wrapped to 0, so 1000 follows 1000 us later.
	EXPECT_EQ(emu::tim3_time_of_count(1000, 3 * 65536), 3u * 65536 + 1000);
	put(ARR, 999);
	// With ARR 999 the counter runs from 0 to 999 and never reads 1000.
	EXPECT_EQ(emu::tim3_time_of_count(1000, 0), UINT64_MAX);
	put(ARR, 0xFFFF);
	put(PSC, 167);
	// At PSC 167 each count lasts 2 us, so count 10 is reached at 20.
	EXPECT_EQ(emu::tim3_time_of_count(10, 0), 20u);
}

TEST_F(Tim3Test, InjectionRejectsPastEdgesAndOverfullQueues)
{
	fake_os::run_until(1000);
	const emu::PpmEdge past[] = {{2000, false}, {999, false}};
	// The first edge alone would be acceptable; one edge in the past rejects the whole list.
	EXPECT_FALSE(emu::tim3_inject_ppm_edges(past, 2));

	std::vector<emu::PpmEdge> many(emu::TIM3_MAX_QUEUED_EDGES + 1, emu::PpmEdge{5000, false});
	EXPECT_FALSE(emu::tim3_inject_ppm_edges(many.data(), many.size()));
	// Exactly the bound fits, which also shows that the two rejected calls queued nothing.
	EXPECT_TRUE(emu::tim3_inject_ppm_edges(many.data(), many.size() - 1));
	EXPECT_FALSE(emu::tim3_inject_ppm_edges(many.data(), 1));
}

TEST(Tim3DeathTest, AccessesTheModelDoesNotCoverAreFatal)
{
	// This style runs each death test in a freshly started process instead of only forking the
	// current one.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// There is no fixture here, so the clock and model are set up by hand.
	fake_os::reset(0);
	emu::tim3_reset();
	emu::tim3_attach();
	// The second argument is a pattern searched for in the dying process's error output, so each
	// kind of refusal is told apart.
	EXPECT_DEATH(get(0x30), "unmapped register");
	EXPECT_DEATH(put(CR2, 1), "not modelled");
	EXPECT_DEATH(put(DIER, 1), "not modelled");
	EXPECT_DEATH(put(CCMR1, 1u << 3), "preload");
}

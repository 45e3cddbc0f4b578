// GPIO model: levels by set-up, histories and external-interrupt delivery, on the fake clock.

#include <emulation/chip/gpio.h>
#include <emulation/clock.h>
#include <emulation/irq.h>
#include <tav_arch/stm32_gpio.h>

#include <tav_test/fake_os.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace
{

// Drives the GPIO model from both sides, through the stm32_ calls a driver makes and through the
// emu calls that stand for the outside world, and compares levels, set-ups, histories and handler
// runs. The fixture puts the fake clock and the model back to reset before each test, so the
// expected times count from zero. Interrupt handlers append to the shared g_calls, which the tests
// read directly after driving a pin. That works because an edge runs its handler before the drive
// returns, unless the interrupt mask is held.
constexpr uint32_t PB3 = GPIO_PORTB | GPIO_PIN3;
constexpr uint32_t PC4 = GPIO_PORTC | GPIO_PIN4;
constexpr uint32_t PA4 = GPIO_PORTA | GPIO_PIN4;
constexpr uint32_t DRDY = GPIO_INPUT | GPIO_FLOAT | GPIO_EXTI | PC4;

// One handler run as seen from inside the handler. The context and the pin level have to be
// sampled there, since both can differ once the test looks.
struct Call {
	int irq;
	void *arg;
	uint64_t at;
	bool in_interrupt;
	bool level;
};

std::vector<Call> g_calls;

// Reads PC4 whichever pin raised the interrupt, so `level` has a meaning only in tests that arm
// PC4. The registered argument is what tells two registrations apart.
int record_call(int irq, void *, void *arg)
{
	g_calls.push_back(Call{irq, arg, fake_os::now(), up_interrupt_context(), stm32_gpioread(PC4)});
	return 0;
}

class GpioTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake_os::reset(0);
		emu::gpio_reset();
		g_calls.clear();
	}

	void TearDown() override
	{
		// A depth other than 0 means a call made by the test took the interrupt mask without
		// giving it back.
		EXPECT_EQ(fake_os::mask_depth(), 0u);
	}
};

TEST_F(GpioTest, LevelFollowsSetUpLatchAndOutsideDrive)
{
	struct Case {
		const char *name;
		uint32_t cfg;
		int drive;      // -1: not driven
		bool level;
	};
	const Case cases[] = {
		{"push-pull starts low", GPIO_OUTPUT | GPIO_PUSHPULL | GPIO_OUTPUT_CLEAR, -1, false},
		{"push-pull starts high", GPIO_OUTPUT | GPIO_PUSHPULL | GPIO_OUTPUT_SET, -1, true},
		{"open-drain released, pull-up", GPIO_OUTPUT | GPIO_OPENDRAIN | GPIO_PULLUP | GPIO_OUTPUT_SET, -1, true},
		{"open-drain released, held low outside", GPIO_OUTPUT | GPIO_OPENDRAIN | GPIO_OUTPUT_SET, 0, false},
		{"open-drain low beats outside high", GPIO_OUTPUT | GPIO_OPENDRAIN | GPIO_OUTPUT_CLEAR, 1, false},
		{"input pull-up", GPIO_INPUT | GPIO_PULLUP, -1, true},
		{"input pull-down", GPIO_INPUT | GPIO_PULLDOWN, -1, false},
		{"input floating", GPIO_INPUT | GPIO_FLOAT, -1, false},
		{"input driven high", GPIO_INPUT | GPIO_PULLDOWN, 1, true},
		{"alternate function with pull-up", GPIO_ALT | GPIO_AF(2) | GPIO_PULLUP, -1, true},
		{"analog ignores the outside level", GPIO_ANALOG, 1, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case needs an undriven pin. Without this, the high driven for the fifth case would
		// still be there for the pull-down input, which expects low.
		emu::gpio_reset();

		if (c.drive >= 0) {
			// The drive comes before the set-up because a push-pull output refuses it, while a pin
			// after reset is a floating input and accepts it. The outside level must then survive
			// the configuration.
			ASSERT_TRUE(emu::gpio_drive(PB3, c.drive != 0));
		}

		ASSERT_EQ(stm32_configgpio(c.cfg | PB3), 0);
		EXPECT_EQ(stm32_gpioread(PB3), c.level);
		EXPECT_EQ(emu::gpio_level(PB3), c.level);
		EXPECT_EQ(emu::gpio_config(PB3), c.cfg | PB3);
	}
}

TEST_F(GpioTest, InvalidSetUpIsRefusedAndLeavesThePin)
{
	const uint32_t bad[] = {
		PB3,                                  // no mode
		GPIO_PORT(9) | GPIO_PIN3 | GPIO_INPUT, // no port J
		(5u << GPIO_MODE_SHIFT) | PB3,         // unknown mode
		GPIO_INPUT | (3u << GPIO_PUPD_SHIFT) | PB3,
		GPIO_OUTPUT | GPIO_AF(1) | PB3,        // function number without alternate mode
		GPIO_OUTPUT | GPIO_EXTI | PB3,         // interrupt source must be an input
		GPIO_INPUT | (1u << 22) | PB3,         // reserved bit
	};
	// A valid set-up with the output high comes first, so a refused call that touched the set-up
	// or the latch would show below as a changed value or a low pin.
	ASSERT_EQ(stm32_configgpio(GPIO_OUTPUT | GPIO_OUTPUT_SET | PB3), 0);

	for (uint32_t cfg : bad) {
		SCOPED_TRACE(cfg);
		EXPECT_EQ(stm32_configgpio(cfg), -EINVAL);
		EXPECT_EQ(emu::gpio_config(PB3), GPIO_OUTPUT | GPIO_OUTPUT_SET | PB3);
		EXPECT_TRUE(stm32_gpioread(PB3));
	}
}

TEST_F(GpioTest, WriteShowsOnlyWhileOutput)
{
	ASSERT_EQ(stm32_configgpio(GPIO_INPUT | GPIO_PULLDOWN | PB3), 0);
	// The write reaches only the latch. The pin is still an input, so its pull-down decides the
	// level.
	stm32_gpiowrite(PB3, true);
	EXPECT_FALSE(stm32_gpioread(PB3));

	// The latch written as an input is replaced by the output's initial level.
	ASSERT_EQ(stm32_configgpio(GPIO_OUTPUT | GPIO_OUTPUT_CLEAR | PB3), 0);
	EXPECT_FALSE(stm32_gpioread(PB3));
	stm32_gpiowrite(PB3, true);
	EXPECT_TRUE(stm32_gpioread(PB3));
	// An output without GPIO_OPENDRAIN is push-pull, so the outside low is refused and the latch
	// keeps the pin high.
	EXPECT_FALSE(emu::gpio_drive(PB3, false));
	EXPECT_TRUE(stm32_gpioread(PB3));
}

TEST_F(GpioTest, HistoryRecordsSetUpAndLevelChangesWithTime)
{
	const uint32_t led = GPIO_OUTPUT | GPIO_PUSHPULL | GPIO_SPEED_50MHz | GPIO_OUTPUT_SET | PB3;
	fake_os::advance(10);
	ASSERT_EQ(stm32_configgpio(led), 0);
	fake_os::advance(5);
	stm32_gpiowrite(PB3, false);
	stm32_gpiowrite(PB3, false);  // no change, no record
	fake_os::advance(5);
	stm32_gpiowrite(PB3, true);
	fake_os::advance(1);
	// Leaving output mode takes the latch off the pin, and with no pull-up the level falls. That
	// change is part of the CONFIG record and gets no record of its own.
	ASSERT_EQ(stm32_configgpio(GPIO_ALT | GPIO_AF(1) | PB3), 0);
	EXPECT_TRUE(emu::gpio_drive(PB3, false));

	const emu::GpioRecord expected[] = {
		{10, led, true, emu::GpioCause::CONFIG},
		{15, led, false, emu::GpioCause::WRITE},
		{20, led, true, emu::GpioCause::WRITE},
		{21, GPIO_ALT | GPIO_AF(1) | PB3, false, emu::GpioCause::CONFIG},
	};
	// Room for more than the four expected records, so that a surplus one is counted and not cut
	// off.
	emu::GpioRecord got[8];
	const size_t n = emu::gpio_history(PB3, got, 8);
	ASSERT_EQ(n, 4u);  // the drive changed nothing: the pin was already low

	for (size_t i = 0; i < n; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(got[i].at_us, expected[i].at_us);
		EXPECT_EQ(got[i].cfg, expected[i].cfg);
		EXPECT_EQ(got[i].level, expected[i].level);
		EXPECT_EQ(got[i].cause, expected[i].cause);
	}
}

TEST_F(GpioTest, FullHistoryDropsTheOldest)
{
	ASSERT_EQ(stm32_configgpio(GPIO_OUTPUT | PB3), 0);

	// The pin starts low and the first write is high, so each of the 256 + 9 = 265 writes changes
	// the level. With the set-up record at time 0 that makes 266 records. Ten are dropped, the
	// set-up and the writes at 1 to 9, which leaves the write at time 10 as the oldest.
	for (size_t i = 0; i < emu::GPIO_HISTORY_DEPTH + 9; i++) {
		fake_os::advance(1);
		stm32_gpiowrite(PB3, (i % 2) == 0);
	}

	std::vector<emu::GpioRecord> got(emu::GPIO_HISTORY_DEPTH + 20);
	const size_t n = emu::gpio_history(PB3, got.data(), got.size());
	ASSERT_EQ(n, emu::GPIO_HISTORY_DEPTH);
	EXPECT_EQ(emu::gpio_history_dropped(PB3), 10u);
	EXPECT_EQ(got[0].at_us, 10u);
	EXPECT_EQ(got[n - 1].at_us, emu::GPIO_HISTORY_DEPTH + 9);
}

TEST_F(GpioTest, SelectedEdgesReachTheHandlerInInterruptContext)
{
	int token = 0;
	// The two flags after the pin select the rising and the falling edge. The same call also
	// configures the pin from the bits in DRDY.
	ASSERT_EQ(stm32_gpiosetevent(DRDY, false, true, false, record_call, &token), 0);
	EXPECT_EQ(emu::gpio_config(PC4), DRDY);

	// Starting from low, the steps at 100 to 500 give a rise, a fall, no change, a rise and a
	// fall, so the falls are at 200 and 500.
	const bool levels[] = {true, false, false, true, false};

	for (bool level : levels) {
		fake_os::advance(100);
		emu::gpio_drive(PC4, level);
	}

	ASSERT_EQ(g_calls.size(), 2u);  // the two falling edges only
	EXPECT_EQ(g_calls[0].at, 200u);
	EXPECT_EQ(g_calls[1].at, 500u);

	for (const Call &c : g_calls) {
		EXPECT_EQ(c.irq, STM32_IRQ_EXTI4);
		EXPECT_EQ(c.arg, &token);
		EXPECT_TRUE(c.in_interrupt);
		EXPECT_FALSE(c.level);
	}

	EXPECT_FALSE(up_interrupt_context());

	// Disarmed: no more calls, the pin stays an input.
	ASSERT_EQ(stm32_gpiosetevent(PC4, false, false, false, nullptr, nullptr), 0);
	// High and then low repeats the edge that was selected before, so a line still armed would add
	// a third call.
	emu::gpio_drive(PC4, true);
	emu::gpio_drive(PC4, false);
	EXPECT_EQ(g_calls.size(), 2u);
	EXPECT_EQ(emu::gpio_config(PC4), DRDY);
}

TEST_F(GpioTest, EdgeWhileMaskedRunsAfterTheMaskIsReleased)
{
	ASSERT_EQ(stm32_gpiosetevent(DRDY, true, true, false, record_call, nullptr), 0);
	// While the mask is held the edge stays pending. The handler runs within the restore, so the
	// count can be checked straight after it.
	const irqstate_t flags = up_irq_save();
	emu::gpio_drive(PC4, true);
	EXPECT_TRUE(g_calls.empty());
	up_irq_restore(flags);
	EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(GpioTest, ChipModelEdgeOnTheClockReachesTheHandlerAtItsTime)
{
	ASSERT_EQ(stm32_gpiosetevent(DRDY, false, true, false, record_call, nullptr), 0);
	// The undriven pin is low already. It has to be high first, or the scheduled low would be no
	// edge.
	emu::gpio_drive(PC4, true);
	emu::ClockEvent ev;
	// The clock runs on to 10000, so a handler time of 2500 shows that the handler ran at the
	// event and not at the end of the run.
	emu::clock_schedule(&ev, 2500, [](void *) { emu::gpio_drive(PC4, false); }, nullptr);
	fake_os::run_until(10000);
	ASSERT_EQ(g_calls.size(), 1u);
	EXPECT_EQ(g_calls[0].at, 2500u);
}

TEST_F(GpioTest, LineFollowsThePortThatArmedItLast)
{
	int c_arg = 0;
	int a_arg = 0;
	ASSERT_EQ(stm32_gpiosetevent(DRDY, true, false, false, record_call, &c_arg), 0);
	// PC4 and PA4 are both pin 4 of their port and share one interrupt line, so arming PA4 takes
	// the line away from PC4.
	ASSERT_EQ(stm32_gpiosetevent(GPIO_INPUT | PA4, true, false, false, record_call, &a_arg), 0);
	emu::gpio_drive(PC4, true);
	emu::gpio_drive(PA4, true);
	ASSERT_EQ(g_calls.size(), 1u);
	EXPECT_EQ(g_calls[0].arg, &a_arg);

	// Disarming through the pin that lost the line leaves it armed.
	ASSERT_EQ(stm32_gpiosetevent(PC4, false, false, false, nullptr, nullptr), 0);
	// PA4 is still high from above. It must fall before it can rise again, and only the rise is
	// selected, so exactly one call is added.
	emu::gpio_drive(PA4, false);
	emu::gpio_drive(PA4, true);
	EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(GpioTest, LinesSharingAVectorEachCallTheirOwnHandler)
{
	int arg5 = 5;
	int arg8 = 8;
	const uint32_t pb5 = GPIO_INPUT | GPIO_PORTB | GPIO_PIN5;
	const uint32_t pc8 = GPIO_INPUT | GPIO_PORTC | GPIO_PIN8;
	ASSERT_EQ(stm32_gpiosetevent(pb5, true, false, false, record_call, &arg5), 0);
	ASSERT_EQ(stm32_gpiosetevent(pc8, true, false, false, record_call, &arg8), 0);
	const irqstate_t flags = up_irq_save();
	emu::gpio_drive(pc8, true);
	emu::gpio_drive(pb5, true);
	up_irq_restore(flags);
	ASSERT_EQ(g_calls.size(), 2u);
	EXPECT_EQ(g_calls[0].irq, STM32_IRQ_EXTI95);
	EXPECT_EQ(g_calls[0].arg, &arg5);
	EXPECT_EQ(g_calls[1].irq, STM32_IRQ_EXTI95);
	EXPECT_EQ(g_calls[1].arg, &arg8);
}

TEST_F(GpioTest, ListenersHearSetUpAndLevelChanges)
{
	// Static because the listener has no captures, so that it converts to a plain function
	// pointer. It outlives the test, hence the clear.
	static std::vector<uint32_t> heard;
	heard.clear();
	auto listener = [](uint32_t pin_id, void *) { heard.push_back(pin_id); };
	ASSERT_TRUE(emu::gpio_add_listener(listener, nullptr));
	ASSERT_EQ(stm32_configgpio(GPIO_OUTPUT | GPIO_OUTPUT_SET | PB3), 0);
	EXPECT_FALSE(emu::gpio_driven_low(PB3));
	stm32_gpiowrite(PB3, true);   // unchanged: nothing to hear
	stm32_gpiowrite(PB3, false);
	EXPECT_TRUE(emu::gpio_driven_low(PB3));
	// gpio_reset keeps listeners, so the test has to remove its own. The write that follows must
	// go unheard, leaving one entry for the set-up and one for the write to low.
	emu::gpio_remove_listener(listener, nullptr);
	stm32_gpiowrite(PB3, true);
	EXPECT_EQ(heard, (std::vector<uint32_t> {PB3, PB3}));
}

} // namespace

// The output timer model at register level, on the fake clock: buffered
// values latch at the reload, and an output pulses only with its channel,
// main output, pin and clock all enabled.

#include <emulation/chip/gpio.h>
#include <emulation/chip/output_timers.h>
#include <emulation/chip/rcc.h>
#include <emulation/registers.h>

#include <tav_arch/stm32_gpio.h>

#include <tav_test/fake_os.h>

#include <gtest/gtest.h>

namespace
{

enum : uint32_t {
	CR1 = 0x00, EGR = 0x14, CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, PSC = 0x28, ARR = 0x2C,
	CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, BDTR = 0x44,
};
constexpr uint32_t CEN = 1u << 0, ARPE = 1u << 7, UG = 1u << 0, MOE = 1u << 15;
constexpr uint32_t PWM1_PRELOAD = (6u << 4) | (1u << 3);
constexpr uint32_t APB2ENR = emu::RCC_BASE + 0x44;
constexpr uint32_t PA8_AF1 = GPIO_ALT | GPIO_AF(1) | GPIO_PORTA | GPIO_PIN8;   // output 2: TIM1 CH1
constexpr uint32_t PB1_AF1 = GPIO_ALT | GPIO_AF(1) | GPIO_PORTB | GPIO_PIN1;   // output 0: TIM1 CH3N

void put(uint32_t offset, uint32_t value) { putreg32(value, emu::TIM1_BASE + offset); }

class OutputTimerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake_os::reset(0);
		emu::gpio_reset();
		emu::rcc_reset();
		emu::rcc_attach();
		emu::output_timers_attach();
		emu::output_timers_reset();
		stm32_configgpio(PA8_AF1);
		stm32_configgpio(PB1_AF1);
		putreg32(1u << 0, APB2ENR);
		// TIM1 at 1 MHz, 1 ms period, CH1 and CH3 in PWM mode 1 with preload.
		put(PSC, 167);
		put(ARR, 999);
		put(CCMR1, PWM1_PRELOAD);
		put(CCMR2, PWM1_PRELOAD);
		put(CCR1, 300);
		put(CCR3, 400);
		put(CCER, (1u << 0) | (1u << 10));   // CC1E, CC3NE
		put(BDTR, MOE);
		put(EGR, UG);
		put(CR1, CEN | ARPE);
	}

	static emu::PulseRun last(unsigned output)
	{
		emu::PulseRun run{};
		EXPECT_TRUE(emu::pulse_last(output, &run));
		return run;
	}
};

TEST_F(OutputTimerTest, BufferedValuesLatchAtTheReload)
{
	fake_os::run_until(2500);
	put(CCR1, 700);
	put(ARR, 1999);
	// The period under way keeps its values.
	EXPECT_EQ(last(2).high_ns, 300000u);
	fake_os::run_until(3000);
	EXPECT_EQ(last(2).high_ns, 700000u);
	EXPECT_EQ(last(2).period_ns, 2000000u);
	EXPECT_EQ(last(2).start_ns, 3000000u);

	emu::PulseRun runs[4];
	ASSERT_EQ(emu::pulse_log(2, runs, 4), 2u);
	EXPECT_EQ(runs[0].count, 3u);   // 0, 1 and 2 ms
	EXPECT_EQ(runs[0].period_ns, 1000000u);
}

TEST_F(OutputTimerTest, OutputNeedsChannelMainOutputPinAndClock)
{
	struct Case {
		const char *name;
		void (*breaks)();
		bool ch1_pulses;   // output 2, CC1E
		bool ch3n_pulses;  // output 0, CC3NE
	};
	const Case cases[] = {
		{"all enabled", [] {}, true, true},
		{"CH1 disabled", [] { put(CCER, 1u << 10); }, false, true},
		{"CH3 on the plain output only", [] { put(CCER, (1u << 0) | (1u << 8)); }, true, false},
		{"no main output", [] { put(BDTR, 0); }, false, false},
		{"pin back to a plain output", [] { stm32_configgpio(GPIO_OUTPUT | GPIO_PORTA | GPIO_PIN8); }, false, true},
		{"wrong alternate function", [] { stm32_configgpio(GPIO_ALT | GPIO_AF(3) | GPIO_PORTB | GPIO_PIN1); }, true, false},
		{"TIM1 clock off", [] { putreg32(1u << 1, APB2ENR); }, false, false},
		{"compare 0", [] { put(CCR1, 0); put(CCR3, 0); }, false, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		c.breaks();
		fake_os::run_until(1500);
		const uint64_t since = 1000000 + 1;
		fake_os::run_until(5500);
		EXPECT_EQ(emu::pulses_since(2, since) > 0, c.ch1_pulses);
		EXPECT_EQ(emu::pulses_since(0, since) > 0, c.ch3n_pulses);
	}
}

// OneShot: ARR all ones; each EGR.UG restarts the counter and fires a pulse,
// one restarting at the instant a pulse began replaces it.
TEST_F(OutputTimerTest, UpdateEventsFireOneShotPulses)
{
	put(ARR, 0xFFFF);
	put(PSC, 20);   // 8 MHz
	put(CCR1, 1500);
	put(EGR, UG);
	put(EGR, UG);
	emu::PulseRun runs[4];
	ASSERT_EQ(emu::pulse_log(2, runs, 4), 1u);
	fake_os::run_until(300);
	put(CCR1, 1000);
	put(EGR, UG);
	ASSERT_EQ(emu::pulse_log(2, runs, 4), 2u);
	EXPECT_EQ(runs[0].high_ns, 187500u);
	EXPECT_EQ(runs[1].high_ns, 125000u);
	EXPECT_EQ(runs[1].start_ns, 300000u);
	// Without a new trigger the counter wraps after 65536 ticks and pulses again.
	fake_os::run_until(300 + 8192);
	EXPECT_EQ(emu::pulses_since(2, 300000 + 1), 1u);
}

} // namespace

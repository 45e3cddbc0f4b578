// The PWM servo interface and timer layer on the board's timer tables,
// writing the output timer model; pulses read back from its log.

#include <drivers/drv_pwm_output.h>
#include <tav_arch/io_timer.h>
#include <tav_arch/stm32_gpio.h>

#include <emulation/chip/gpio.h>
#include <emulation/chip/output_timers.h>
#include <emulation/chip/rcc.h>
#include <emulation/registers.h>

#include <tav_test/fake_os.h>

#include <gtest/gtest.h>

#include <errno.h>

namespace
{

constexpr uint32_t ALL = 0xFF;
constexpr uint32_t ARR = 0x2C, PSC = 0x28;
constexpr uint32_t APB1ENR = emu::RCC_BASE + 0x40;
constexpr uint64_t MS = 1000;

class PwmServoTest : public ::testing::Test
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
		io_timer_reset_allocations();
	}

	// Starts every channel, sets the three group rates, writes `value` on
	// every channel and arms.
	void start(const int rates[3], uint16_t value)
	{
		ASSERT_EQ(up_pwm_servo_init(ALL), static_cast<int>(ALL));

		for (unsigned t = 0; t < 3; t++) {
			ASSERT_EQ(up_pwm_servo_set_rate_group_update(t, static_cast<unsigned>(rates[t])), 0);
		}

		for (unsigned ch = 0; ch < 8; ch++) {
			ASSERT_EQ(up_pwm_servo_set(ch, value), 0);
		}

		up_pwm_servo_arm(true, ALL);
		up_pwm_update(ALL);
	}

	static emu::PulseRun last(unsigned output)
	{
		emu::PulseRun run{};
		EXPECT_TRUE(emu::pulse_last(output, &run)) << "output " << output << " never pulsed";
		return run;
	}
};

// Pulse widths and periods per timer group: PWM 50 and 400 Hz and OneShot,
// on the 168 MHz timers (TIM1, TIM8) and the 84 MHz one (TIM2).
TEST_F(PwmServoTest, PulseWidthsAndPeriodsFollowRatesOnEveryTimer)
{
	struct Case {
		const char *name;
		int rates[3];
		uint16_t value;
		uint64_t high_ns[3];
		uint64_t period_ns[3];   // 0: OneShot, period not checked
	};
	const Case cases[] = {
		{"PWM 50/400/400, 1500", {50, 400, 400}, 1500, {1500000, 1500000, 1500000}, {20000000, 2500000, 2500000}},
		{"PWM 400/50/400, 1100", {400, 50, 400}, 1100, {1100000, 1100000, 1100000}, {2500000, 20000000, 2500000}},
		{"PWM 400/400/50, 1900", {400, 400, 50}, 1900, {1900000, 1900000, 1900000}, {2500000, 2500000, 20000000}},
		{"OneShot everywhere, 1500", {0, 0, 0}, 1500, {187500, 187500, 187500}, {0, 0, 0}},
		{"OneShot everywhere, 1000", {0, 0, 0}, 1000, {125000, 125000, 125000}, {0, 0, 0}},
		{"OneShot on TIM2 only, 2000", {400, 0, 50}, 2000, {2000000, 250000, 2000000}, {2500000, 0, 20000000}},
	};
	const unsigned group_of[8] = {0, 0, 0, 1, 1, 1, 2, 2};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		start(c.rates, c.value);
		fake_os::advance(45 * MS);

		for (unsigned out = 0; out < 8; out++) {
			const unsigned g = group_of[out];
			const emu::PulseRun run = last(out);
			EXPECT_EQ(run.high_ns, c.high_ns[g]) << "output " << out;

			if (c.period_ns[g] != 0) {
				EXPECT_EQ(run.period_ns, c.period_ns[g]) << "output " << out;
				EXPECT_GE(run.count, 2u) << "output " << out << " is not repeating";
			}
		}
	}
}

// A OneShot pulse fires right after the values are written and triggered.
TEST_F(PwmServoTest, OneShotFiresOnTrigger)
{
	const int rates[3] = {0, 0, 0};
	start(rates, 1000);
	fake_os::advance(1 * MS);

	for (unsigned ch = 0; ch < 8; ch++) {
		up_pwm_servo_set(ch, 1600);
	}

	const uint64_t before = fake_os::now() * 1000;
	up_pwm_update(ALL);

	for (unsigned out = 0; out < 8; out++) {
		const emu::PulseRun run = last(out);
		EXPECT_EQ(run.high_ns, 200000u) << "output " << out;
		EXPECT_EQ(run.start_ns, before) << "output " << out;
	}
}

TEST_F(PwmServoTest, RegistersAndRateLimits)
{
	ASSERT_EQ(up_pwm_servo_init(ALL), static_cast<int>(ALL));
	EXPECT_EQ(up_pwm_servo_set_rate_group_update(0, 400), 0);
	EXPECT_EQ(emu::output_timer_register(0, ARR), 2499u);
	EXPECT_EQ(emu::output_timer_register(0, PSC), 167u);
	EXPECT_EQ(emu::output_timer_register(1, PSC), 83u);
	EXPECT_EQ(up_pwm_servo_set_rate_group_update(2, 20000), -ERANGE);
	EXPECT_EQ(up_pwm_servo_set_rate_group_update(3, 400), -1);
	// 10 Hz does not fit a 16-bit counter at a 1 MHz tick, but fits TIM2's 32 bits.
	EXPECT_EQ(up_pwm_servo_set_rate_group_update(0, 10), -ERANGE);
	EXPECT_EQ(up_pwm_servo_set_rate_group_update(1, 10), 0);
	EXPECT_EQ(up_pwm_servo_get_rate_group(1), 0x38u);
	// A channel in no output mode refuses compare writes.
	io_timer_unallocate_channel(7);
	EXPECT_EQ(up_pwm_servo_set(7, 1500), -EIO);
}

// The outputs are plain pins until armed, then in their alternate function;
// each group pulses only while its timer's clock is enabled.
TEST_F(PwmServoTest, PinModesAndClockEnableGateEachGroup)
{
	struct Pin {
		uint32_t id;
		unsigned af;
	};
	const Pin pins[8] = {
		{GPIO_PORTB | GPIO_PIN1, 1}, {GPIO_PORTB | GPIO_PIN0, 1}, {GPIO_PORTA | GPIO_PIN8, 1},
		{GPIO_PORTA | GPIO_PIN3, 1}, {GPIO_PORTA | GPIO_PIN2, 1}, {GPIO_PORTA | GPIO_PIN1, 1},
		{GPIO_PORTC | GPIO_PIN8, 3}, {GPIO_PORTC | GPIO_PIN9, 3},
	};

	for (unsigned out = 0; out < 8; out++) {
		EXPECT_EQ(emu::gpio_config(pins[out].id) & GPIO_MODE_MASK, 0u) << "output " << out;
	}

	const int rates[3] = {400, 400, 400};
	start(rates, 1500);

	for (unsigned out = 0; out < 8; out++) {
		const uint32_t cfg = emu::gpio_config(pins[out].id);
		EXPECT_EQ(cfg & GPIO_MODE_MASK, GPIO_ALT) << "output " << out;
		EXPECT_EQ(cfg & GPIO_AF_MASK, GPIO_AF(pins[out].af)) << "output " << out;
	}

	EXPECT_TRUE(emu::rcc_clock_enabled(emu::RccBus::APB2, 0));
	EXPECT_TRUE(emu::rcc_clock_enabled(emu::RccBus::APB1, 0));
	EXPECT_TRUE(emu::rcc_clock_enabled(emu::RccBus::APB2, 1));

	fake_os::advance(10 * MS);
	putreg32(getreg32(APB1ENR) & ~1u, APB1ENR);   // TIM2 clock off
	const uint64_t off_ns = fake_os::now() * 1000 + 1;
	fake_os::advance(10 * MS);

	for (unsigned out = 0; out < 8; out++) {
		const bool tim2 = out >= 3 && out <= 5;
		EXPECT_EQ(emu::pulses_since(out, off_ns) > 0, !tim2) << "output " << out;
	}
}

} // namespace

// The board's vehicle on the fake clock: the output timers' pulses drive
// its rotors, output i rotor i, and its motion reaches the world; outputs
// that stop pulsing command nothing; bad keys are refused by name.

#include <emulation/sim/vehicle.h>

#include <emulation/chip/gpio.h>
#include <emulation/chip/output_timers.h>
#include <emulation/chip/rcc.h>
#include <emulation/clock.h>
#include <emulation/registers.h>

#include <tav_arch/stm32_gpio.h>

#include <tav_test/fake_os.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace
{

using namespace emu::sim;

// Programs two STM32 timers through their registers, lets the fake clock run and checks what the
// pulses do to the rotors and the world. SetUp builds the chain in order: resets, pins, peripheral
// clocks, timers, then the vehicle. The flight tests then set pulse widths and run time forward.
// Key parsing is tested apart, without clock or timers.
enum : uint32_t {
	CR1 = 0x00, EGR = 0x14, CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, PSC = 0x28, ARR = 0x2C,
	CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, CCR4 = 0x40, BDTR = 0x44,
};
constexpr uint32_t CEN = 1u << 0, UG = 1u << 0, MOE = 1u << 15;
constexpr uint32_t PWM1 = 6u << 4;
constexpr uint32_t APB1ENR = emu::RCC_BASE + 0x40;
constexpr uint32_t APB2ENR = emu::RCC_BASE + 0x44;

void tim1(uint32_t offset, uint32_t value) { putreg32(value, emu::TIM1_BASE + offset); }
void tim2(uint32_t offset, uint32_t value) { putreg32(value, emu::TIM2_BASE + offset); }

// The lambda keeps its own copy of the map, so it outlives the argument. A key not in the map
// reads as an empty string, which vehicle_parse_config takes as not given.
std::function<std::string(const std::string &)> keys(std::map<std::string, std::string> m)
{
	return [m](const std::string &k) {
		const auto it = m.find(k);
		return it == m.end() ? std::string() : it->second;
	};
}

class VehicleTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake_os::reset(0);
		// Must come before the vehicle powers on, which takes its origin and seed from the world.
		world::reset();
		emu::gpio_reset();
		emu::rcc_reset();
		emu::rcc_attach();
		emu::output_timers_attach();
		emu::output_timers_reset();
		// Outputs 0-2 on TIM1 (CH3N, CH2N, CH1), output 3 on TIM2 CH4, all
		// at 400 Hz with a 1 MHz tick.
		stm32_configgpio(GPIO_ALT | GPIO_AF(1) | GPIO_PORTB | GPIO_PIN1);
		stm32_configgpio(GPIO_ALT | GPIO_AF(1) | GPIO_PORTB | GPIO_PIN0);
		stm32_configgpio(GPIO_ALT | GPIO_AF(1) | GPIO_PORTA | GPIO_PIN8);
		stm32_configgpio(GPIO_ALT | GPIO_AF(1) | GPIO_PORTA | GPIO_PIN3);
		putreg32(1u << 0, APB2ENR);
		putreg32(1u << 0, APB1ENR);
		// A timer divides its clock by PSC + 1 and counts ARR + 1 ticks: dividing by 168 here and
		// by 84 on TIM2 gives both the same tick, and 2500 ticks of 1 µs make 400 Hz.
		tim1(PSC, 167);
		tim1(ARR, 2499);
		tim1(CCMR1, PWM1 | (PWM1 << 8));
		tim1(CCMR2, PWM1);
		tim1(CCER, (1u << 0) | (1u << 6) | (1u << 10));   // CC1E, CC2NE, CC3NE
		tim1(BDTR, MOE);
		tim2(PSC, 83);
		tim2(ARR, 2499);
		tim2(CCMR2, PWM1 << 8);
		tim2(CCER, 1u << 12);   // CC4E
		set_widths(1000, 1000, 1000, 1000);
		// The prescaler is buffered; an update event loads it before the counters start.
		tim1(EGR, UG);
		tim2(EGR, UG);
		tim1(CR1, CEN);
		tim2(CR1, CEN);

		VehicleConfig config;
		std::string error;
		ASSERT_TRUE(vehicle_parse_config(keys({{"vehicle", "quad_x"}}), &config, &error)) << error;
		vehicle_power_on(config);
	}

	// The runner outlives the test, so its clock event has to be cancelled.
	void TearDown() override { vehicle_power_off(); }

	// Pulse widths in µs of outputs 0..3.
	static void set_widths(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3)
	{
		// One tick is 1 µs, so widths go in unscaled. TIM1's channels run against the output
		// numbers: output 0 is channel 3.
		tim1(CCR3, w0);
		tim1(CCR2, w1);
		tim1(CCR1, w2);
		tim2(CCR4, w3);
	}

	static void run_for(uint64_t us) { fake_os::run_until(emu::now_us() + us); }
};

TEST_F(VehicleTest, PulsesDriveTheRotorsAndTheWorldFollows)
{
	// Minimum pulses: the rotors stand, the world holds the vehicle at rest.
	run_for(1000000);
	MultirotorState s = vehicle_truth().state;
	EXPECT_TRUE(s.on_ground);
	EXPECT_EQ(s.rotor_speed[0], 0.f);
	EXPECT_EQ(world::specific_force().z, -world::GRAVITY);
	EXPECT_EQ(world::altitude(), world::DEFAULT_POSITION.alt_m);

	// 70 % on every output: it climbs, and the world's altitude with it.
	set_widths(1700, 1700, 1700, 1700);
	run_for(1000000);
	s = vehicle_truth().state;
	EXPECT_FALSE(s.on_ground);
	EXPECT_NEAR(s.rotor_speed[3], 700.f, 1.f);
	EXPECT_GT(world::altitude(), world::DEFAULT_POSITION.alt_m + 1.f);
	EXPECT_LT(world::velocity_ned().z, -1.f);
	EXPECT_LT(world::specific_force().z, -world::GRAVITY);

	// Output 0 (rotor 0, front right) above the others rolls it left.
	set_widths(1750, 1700, 1700, 1700);
	run_for(50000);
	// More lift at the front right raises that side, a negative roll rate, and the nose, a
	// positive pitch rate.
	EXPECT_LT(world::angular_rate().x, -0.05f);
	EXPECT_GT(world::angular_rate().y, 0.02f);
}

TEST_F(VehicleTest, OutputsThatStopPulsingCommandNothing)
{
	set_widths(1700, 1700, 1700, 1700);
	run_for(500000);
	// Stops outputs 0 to 2 while TIM2 keeps pulsing output 3. The commands drop to zero some 52.5
	// ms after the last pulse began (2.5 ms period plus 50 ms), which leaves the rotors over 400
	// ms to run down.
	tim1(CR1, 0);
	run_for(500000);
	const MultirotorState s = vehicle_truth().state;
	EXPECT_LT(s.rotor_speed[0], 1.f);
	EXPECT_LT(s.rotor_speed[2], 1.f);
	EXPECT_NEAR(s.rotor_speed[3], 700.f, 1.f);
}

TEST(VehicleConfigTest, BadKeysAreRefusedByName)
{
	struct Case {
		std::map<std::string, std::string> keys;
		const char *names;
	};
	// In the last case both widths pass their own range; the comparison of the two refuses them.
	const Case cases[] = {
		{{{"vehicle", "hexa"}}, "vehicle"},
		{{{"vehicle", "quad_x"}, {"vehicle.mass", "heavy"}}, "vehicle.mass"},
		{{{"vehicle", "quad_x"}, {"vehicle.mass", "-1"}}, "vehicle.mass"},
		{{{"vehicle", "quad_x"}, {"vehicle.hover_throttle", "nan"}}, "vehicle.hover_throttle"},
		{{{"vehicle", "quad_x"}, {"vehicle.rate_hz", "500"}}, "vehicle.rate_hz"},
		{{{"vehicle", "quad_x"}, {"vehicle.pwm_min", "1500"}, {"vehicle.pwm_max", "1400"}}, "vehicle.pwm_max"},
	};

	for (const Case &c : cases) {
		VehicleConfig config;
		std::string error;
		EXPECT_FALSE(vehicle_parse_config(keys(c.keys), &config, &error)) << c.names;
		EXPECT_NE(error.find(c.names), std::string::npos) << error;
	}

	VehicleConfig config;
	std::string error;
	ASSERT_TRUE(vehicle_parse_config(keys({{"vehicle", "quad_x"}, {"vehicle.mass", "2.5"},
		{"vehicle.moment_ratio", "0.02"}, {"vehicle.rate_hz", "2000"}}), &config, &error)) << error;
	EXPECT_TRUE(config.present);
	EXPECT_EQ(config.params.mass, 2.5f);
	// The key gives a size only; rotor 1 keeps its negative sign.
	EXPECT_EQ(config.params.rotors[1].moment_ratio, -0.02f);
	EXPECT_EQ(config.rate_hz, 2000u);
	// Reuses the filled config: a parse without keys has to overwrite the present vehicle.
	ASSERT_TRUE(vehicle_parse_config(keys({}), &config, &error));
	EXPECT_FALSE(config.present);
}

} // namespace

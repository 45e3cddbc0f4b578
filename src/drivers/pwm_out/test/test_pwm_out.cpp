// The PWM output driver on an in-process board: channel functions and rates
// set by parameters, arming and commands published by the test, and the
// pulses read back from the output timer model.

#include <emulation/chip/output_timers.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/topics/actuator_armed.h>
#include <uORB/topics/actuator_motors.h>
#include <uORB/topics/actuator_servos.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>

#include <cmath>
#include <string>
#include <vector>

extern "C" int pwm_out_main(int argc, char *argv[]);

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("pwm_out"));

constexpr uint64_t STEP_US = 1000;

void set_int(const std::string &name, int32_t v) { ASSERT_EQ(param_set(param_find(name.c_str()), &v), 0) << name; }

int32_t get_int(const std::string &name)
{
	int32_t v = 0;
	EXPECT_EQ(param_get(param_find(name.c_str()), &v), 0) << name;
	return v;
}

std::string channel_param(const char *what, int channel) { return std::string("PWM_MAIN_") + what + std::to_string(channel + 1); }

void publish_armed(bool armed)
{
	actuator_armed_s a{};
	a.timestamp = hrt_absolute_time();
	a.armed = armed;
	tav_test::publish_record(ORB_ID(actuator_armed), a);
}

template<typename T>
void publish_controls(const orb_metadata *meta, const std::vector<float> &controls)
{
	T m{};
	m.timestamp = hrt_absolute_time();
	m.timestamp_sample = m.timestamp;

	for (float &c : m.control) {
		c = NAN;
	}

	for (size_t i = 0; i < controls.size(); ++i) {
		m.control[i] = controls[i];
	}

	tav_test::publish_record(meta, m);
}

// The latest pulse of an output, if it pulsed during the last `window_us`.
struct Seen {
	bool pulsing;
	double high_us;
	double period_us;
};

Seen seen(unsigned output, uint64_t window_us)
{
	emu::PulseRun run{};
	const uint64_t now_ns = emu::now_us() * 1000;

	if (!emu::pulse_last(output, &run) || run.last_start_ns() + window_us * 1000 < now_ns) {
		return Seen{false, 0, 0};
	}

	return Seen{true, static_cast<double>(run.high_ns) / 1000.0, static_cast<double>(run.period_ns) / 1000.0};
}

class PwmOutTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		publish_armed(false);
		emu::clock_advance(STEP_US);
	}

	void TearDown() override
	{
		tav_test::module_stop(pwm_out_main, "pwm_out");
		emu::clock_advance(STEP_US);
	}

	static void start()
	{
		ASSERT_EQ(tav_test::module_command(pwm_out_main, "pwm_out", {"start"}), 0);
		emu::clock_advance(STEP_US);
	}

	// Commands published every millisecond for `us`.
	static void run(uint64_t us, const std::vector<float> &motors, const std::vector<float> &servos)
	{
		for (uint64_t t = 0; t < us; t += STEP_US) {
			publish_controls<actuator_motors_s>(ORB_ID(actuator_motors), motors);
			publish_controls<actuator_servos_s>(ORB_ID(actuator_servos), servos);
			emu::clock_advance(STEP_US);
		}
	}
};

// Each timer group at its configured rate: PWM periods, OneShot pulses of
// an eighth of the value, and the limits, reversal and servo range applied.
TEST_F(PwmOutTest, PulsesFollowRatesLimitsAndReversal)
{
	// Outputs 0-3 motors 1-4 (limits 1100..1900), 4 servo 1, 5 servo 2
	// reversed, 6 motor 5 with limits 1200..1800, 7 servo 3.
	const int32_t functions[8] = {101, 102, 103, 104, 201, 202, 105, 203};

	for (int ch = 0; ch < 8; ch++) {
		set_int(channel_param("FUNC", ch), functions[ch]);
		set_int(channel_param("MIN", ch), ch == 6 ? 1200 : 1100);
		set_int(channel_param("MAX", ch), ch == 6 ? 1800 : 1900);
		set_int(channel_param("DIS", ch), ch == 4 || ch == 5 || ch == 7 ? 1500 : 1000);
	}

	set_int("PWM_MAIN_REV", 1 << 5);

	struct Case {
		const char *name;
		int32_t tim[3];
		double period_us[3];   // 0: OneShot
	};
	const Case cases[] = {
		{"PWM 50 / OneShot / 400", {50, -1, 400}, {20000, 0, 2500}},
		{"PWM 400 / 400 / 50", {400, 400, 50}, {2500, 2500, 20000}},
		{"OneShot / 50 / OneShot", {-1, 50, -1}, {0, 20000, 0}},
	};
	const unsigned group_of[8] = {0, 0, 0, 1, 1, 1, 2, 2};
	// Motors at 0.5, servos at 0.5: motors mid-range, servo 2 reversed.
	const double expected_us[8] = {1500, 1500, 1500, 1500, 1700, 1300, 1500, 1700};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);

		for (unsigned t = 0; t < 3; t++) {
			set_int("PWM_MAIN_TIM" + std::to_string(t), c.tim[t]);
		}

		start();
		publish_armed(true);
		run(800000, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});

		for (unsigned out = 0; out < 8; out++) {
			const unsigned g = group_of[out];
			const Seen s = seen(out, 25000);
			ASSERT_TRUE(s.pulsing) << "output " << out;
			const bool oneshot = c.period_us[g] == 0;
			EXPECT_DOUBLE_EQ(s.high_us, oneshot ? expected_us[out] / 8 : expected_us[out]) << "output " << out;

			if (!oneshot) {
				EXPECT_DOUBLE_EQ(s.period_us, c.period_us[g]) << "output " << out;
			}
		}

		publish_armed(false);
		run(50000, {}, {});
		tav_test::module_stop(pwm_out_main, "pwm_out");
		emu::clock_advance(STEP_US);
	}
}

// Disarmed, every channel holds its disarmed value whatever is commanded.
TEST_F(PwmOutTest, DisarmedGivesTheDisarmedValues)
{
	for (int ch = 0; ch < 8; ch++) {
		set_int(channel_param("FUNC", ch), ch < 4 ? 101 + ch : 201 + (ch - 4));
		set_int(channel_param("DIS", ch), 900 + 10 * ch);
	}

	start();
	run(300000, {1.f, 1.f, 1.f, 1.f}, {1.f, 1.f, 1.f, 1.f});

	for (unsigned out = 0; out < 8; out++) {
		const Seen s = seen(out, 5000);
		ASSERT_TRUE(s.pulsing) << "output " << out;
		EXPECT_DOUBLE_EQ(s.high_us, 900 + 10 * out) << "output " << out;
	}
}

// A rate the timers cannot run drops that group: its outputs stay silent and
// get no function; the other groups run.
TEST_F(PwmOutTest, RejectedRateDropsTheGroup)
{
	for (int ch = 0; ch < 8; ch++) {
		set_int(channel_param("FUNC", ch), 101 + ch);
	}

	set_int("PWM_MAIN_TIM2", 20000);
	start();
	run(300000, {}, {});
	const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	bool reported = false;

	for (const std::string &l : log) {
		reported |= l.find("up_pwm_servo_set_rate_group_update failed for timer 2, rate 20000 (-34)") != std::string::npos;
	}

	EXPECT_TRUE(reported);

	for (unsigned out = 0; out < 8; out++) {
		EXPECT_EQ(seen(out, 5000).pulsing, out < 6) << "output " << out;
	}

	const std::string status = tav_test::ModuleBoard::run("pwm_out status");
	EXPECT_NE(status.find("Timer 0: rate: 400 channels: 0 1 2 "), std::string::npos) << status;
	EXPECT_EQ(status.find("Timer 2:"), std::string::npos) << status;
}

// A new servo function on an idle group sets its disarmed value and drops
// the group's default rate to 50 Hz; a new motor function sets its limits.
TEST_F(PwmOutTest, NewFunctionsSetTheirDefaults)
{
	start();
	run(50000, {}, {});
	set_int("PWM_MAIN_FUNC4", 201);
	set_int("PWM_MAIN_FUNC1", 101);
	run(1200000, {}, {});
	EXPECT_EQ(get_int("PWM_MAIN_DIS4"), 1500);
	EXPECT_EQ(get_int("PWM_MAIN_TIM1"), 50);
	EXPECT_EQ(get_int("PWM_MAIN_TIM0"), 400);
	EXPECT_EQ(get_int("PWM_MAIN_MIN1"), 1100);
	EXPECT_EQ(get_int("PWM_MAIN_MAX1"), 1900);
}

} // namespace

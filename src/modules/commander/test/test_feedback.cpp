// What the commander shows and plays on a board: the board LED through
// "/dev/led0" (its pin in the emulated GPIO), the status LED requests of
// the blink messages, and the tunes.
#include "feedback.hpp"

#include <drivers/drv_led.h>
#include <emulation/chip/gpio.h>
#include <tav_arch/stm32_gpio.h>
#include <tav_platform_common/posix.h>
#include <tav_test/module_board.h>
#include <tav_test/topic_bus.h>
#include <uORB/topics/led_control.h>
#include <uORB/topics/tune_control.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <errno.h>

namespace
{

::testing::Environment *const g_board = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("feedback"));

using led = led_control_s;
using tc = tune_control_s;

constexpr uint32_t led0_pin = GPIO_PORTB | GPIO_PIN3;   // active low

// Reads the emulated pin itself, so the tests see the LED as the board would show it.
bool led0Lit() { return !emu::gpio_level(led0_pin); }

// The first half needs /dev/led0 to be absent. The Indication constructor starts the LED driver in
// the same process, so this test has to run before those tests, as it does in gtest's default
// order.
TEST(BoardLed, RequestsReachThePinAndAMissingDeviceIsReported)
{
	tav_test::ModuleBoard::take_log();
	EXPECT_EQ(feedback::led_init(), -ENOENT);
	const auto log = tav_test::ModuleBoard::take_log();
	EXPECT_NE(std::find(log.begin(), log.end(), "[commander] LED: open /dev/led0 failed (2)"), log.end());
	const bool before = emu::gpio_level(led0_pin);
	EXPECT_EQ(feedback::led_toggle(0), -1);
	EXPECT_EQ(emu::gpio_level(led0_pin), before);

	ASSERT_EQ(drv_led_start(), 0);
	// Created before both successful led_init() calls, so it holds one request from each; r[1]
	// comes from the second.
	tav_test::TopicReader<led_control_s> requests{ORB_ID(led_control)};
	ASSERT_EQ(feedback::led_init(), 0);
	EXPECT_FALSE(led0Lit());

	// Lit by the board for a failed step of its start: it stays lit.
	const int board = tav_open(LED_DEVICE_PATH, O_RDWR);
	ASSERT_GE(board, 0);
	ASSERT_EQ(tav_ioctl(board, LED_ON, 0), 0);
	tav_close(board);
	ASSERT_EQ(feedback::led_init(), 0);
	EXPECT_TRUE(led0Lit());
	// The second led_init() asks for all status LEDs off although the board LED stays lit: the two
	// are handled apart.
	auto r = requests.records();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[1].led_mask, led::ALL_LEDS);
	EXPECT_EQ(r[1].mode, led::MODE_OFF);

	EXPECT_EQ(feedback::led_toggle(0), 0);
	EXPECT_FALSE(led0Lit());
	EXPECT_EQ(feedback::led_toggle(0), 0);
	EXPECT_TRUE(led0Lit());
	EXPECT_EQ(feedback::led_off(0), 0);
	EXPECT_FALSE(led0Lit());
	EXPECT_EQ(feedback::led_on(0), 0);
	EXPECT_TRUE(led0Lit());
	EXPECT_EQ(feedback::led_off(0), 0);
	EXPECT_FALSE(led0Lit());
}

// Brings the feedback functions to rest before each test, because what they remember about blink
// messages and tunes outlives a fixture.
struct Indication : public ::testing::Test {
	Indication()
	{
		drv_led_start();
		feedback::led_init();
		feedback::buzzer_init();
		emu::clock_advance(1000000);   // any blink message from before has ended
		// Takes the one-time result 2 of a message that has ended, so the next call returns 0. The
		// two records() calls then drop what the setup itself published.
		feedback::blink_msg_state();
		requests.records();
		tunes.records();
	}

	tav_test::TopicReader<led_control_s> requests{ORB_ID(led_control)};
	tav_test::TopicReader<tune_control_s> tunes{ORB_ID(tune_control)};
};

TEST_F(Indication, BlinkMessagesShowTheirColourAndTuneFor700ms)
{
	const struct {
		const char *name;
		void (*message)(bool);
		uint8_t color;
		uint8_t tune;
	} messages[] = {
		{"home set", feedback::tune_home_set, led::COLOR_GREEN, tc::TUNE_ID_HOME_SET},
		{"mission accepted", feedback::tune_mission_ok, led::COLOR_GREEN, tc::TUNE_ID_NOTIFY_POSITIVE},
		{"mission with warnings", feedback::tune_mission_warn, led::COLOR_YELLOW, tc::TUNE_ID_NOTIFY_NEUTRAL},
		{"mission refused", feedback::tune_mission_fail, led::COLOR_RED, tc::TUNE_ID_NOTIFY_NEGATIVE},
		{"positive", feedback::tune_positive, led::COLOR_GREEN, tc::TUNE_ID_NOTIFY_POSITIVE},
		{"negative", feedback::tune_negative, led::COLOR_RED, tc::TUNE_ID_NOTIFY_NEGATIVE},
		{"neutral", feedback::tune_neutral, led::COLOR_WHITE, tc::TUNE_ID_NOTIFY_NEUTRAL},
		{"failsafe", feedback::tune_failsafe, led::COLOR_PURPLE, tc::TUNE_ID_BATTERY_WARNING_FAST},
	};

	for (const auto &m : messages) {
		SCOPED_TRACE(m.name);
		// Makes the stop the last tune asked for, so rows that share a tune, such as mission
		// accepted and positive, are not held back as a restart.
		feedback::set_tune(tc::TUNE_ID_STOP);   // nothing playing
		tunes.records();
		EXPECT_EQ(feedback::blink_msg_state(), 0);

		m.message(false);
		auto r = requests.records();
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].color, m.color);
		EXPECT_EQ(r[0].mode, led::MODE_BLINK_FAST);
		EXPECT_TRUE(tunes.records().empty()) << "without the buzzer";

		m.message(true);
		EXPECT_EQ(requests.records().size(), 1u);
		auto played = tunes.records();
		ASSERT_EQ(played.size(), 1u);
		EXPECT_EQ(played[0].tune_id, m.tune);

		// The end is inclusive: at exactly 700 ms the state is still 1, at 701 ms it is 2 once,
		// then 0.
		emu::clock_advance(700000);
		EXPECT_EQ(feedback::blink_msg_state(), 1);
		emu::clock_advance(1000);
		EXPECT_EQ(feedback::blink_msg_state(), 2) << "ended, said once";
		EXPECT_EQ(feedback::blink_msg_state(), 0);
		emu::clock_advance(1000000);
	}
}

TEST_F(Indication, ATuneIsNotRestartedWhilePlaying)
{
	// The steps build on each other, and wait_us passes before the tune is asked for. The arming
	// warning still holds back a stop 1.01 s after its start, but gives way to the battery warning
	// at 1.02 s. That one holds back the stop at 700 ms and lets it out at 810 ms, so its length
	// lies in between.
	const struct {
		const char *name;
		hrt_abstime wait_us;
		int tune;
		bool played;
	} steps[] = {
		{"silence again", 0, tc::TUNE_ID_STOP, true},
		{"a repeating tune is asked once", 10000, tc::TUNE_ID_STOP, false},
		{"arming warning", 10000, tc::TUNE_ID_ARMING_WARNING, true},
		{"not restarted while it plays", 1000000, tc::TUNE_ID_ARMING_WARNING, false},
		{"a repeating tune waits", 10000, tc::TUNE_ID_STOP, false},
		{"another timed tune plays at once", 10000, tc::TUNE_ID_BATTERY_WARNING_SLOW, true},
		{"the stop waits for its end", 700000, tc::TUNE_ID_STOP, false},
		{"and comes after it", 110000, tc::TUNE_ID_STOP, true},
		{"a timed tune again after its end", 10000, tc::TUNE_ID_BATTERY_WARNING_SLOW, true},
		{"not a tune", 1000000, 99, false},
	};

	// A timed tune that has ended after 600 ms, so the stop in the first step goes out without a
	// wait.
	feedback::set_tune(tc::TUNE_ID_NOTIFY_NEUTRAL);
	emu::clock_advance(600000);
	tunes.records();

	for (const auto &s : steps) {
		SCOPED_TRACE(s.name);
		emu::clock_advance(s.wait_us);
		feedback::set_tune(s.tune);
		auto played = tunes.records();
		ASSERT_EQ(played.size(), s.played ? 1u : 0u);

		if (s.played) {
			EXPECT_EQ(played[0].tune_id, s.tune);
			EXPECT_FALSE(played[0].tune_override);
			EXPECT_EQ(played[0].volume, 20);
		}
	}

	// The last step left nothing playing, so this checks the override flag itself, which
	// set_tune() leaves false.
	feedback::set_tune_override(tc::TUNE_ID_PARACHUTE_RELEASE);
	auto played = tunes.records();
	ASSERT_EQ(played.size(), 1u);
	EXPECT_TRUE(played[0].tune_override);
}

} // namespace

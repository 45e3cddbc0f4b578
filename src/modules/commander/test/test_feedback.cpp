// What the commander shows and plays on a board: the board LED through
// "/dev/led0" (its pin in the emulated GPIO), the status LED requests per
// vehicle state, blink messages, CPU overload, and the tunes.
#include "feedback.hpp"
#include "status_feedback.hpp"

#include <drivers/drv_led.h>
#include <emulation/chip/gpio.h>
#include <tav_arch/stm32_gpio.h>
#include <tav_test/module_board.h>
#include <tav_test/topic_bus.h>
#include <uORB/Publication.hpp>
#include <uORB/topics/battery_status.h>
#include <uORB/topics/led_control.h>
#include <uORB/topics/tune_control.h>
#include <uORB/topics/vehicle_status.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <errno.h>

namespace
{

::testing::Environment *const g_board = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("feedback"));

using vs = vehicle_status_s;
using led = led_control_s;
using tc = tune_control_s;
using bs = battery_status_s;

constexpr uint32_t led0_pin = GPIO_PORTB | GPIO_PIN3;   // active low

bool led0Lit() { return !emu::gpio_level(led0_pin); }

std::vector<uint8_t> tuneIds(std::vector<tune_control_s> records)
{
	std::vector<uint8_t> ids;

	for (const tune_control_s &r : records) {
		ids.push_back(r.tune_id);
	}

	return ids;
}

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
	tav_test::TopicReader<led_control_s> requests{ORB_ID(led_control)};
	ASSERT_EQ(feedback::led_init(), 0);
	EXPECT_FALSE(led0Lit());
	auto r = requests.records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].led_mask, led::ALL_LEDS);
	EXPECT_EQ(r[0].mode, led::MODE_OFF);

	EXPECT_EQ(feedback::led_toggle(0), 0);
	EXPECT_TRUE(led0Lit());
	EXPECT_EQ(feedback::led_toggle(0), 0);
	EXPECT_FALSE(led0Lit());
	EXPECT_EQ(feedback::led_on(0), 0);
	EXPECT_TRUE(led0Lit());
	EXPECT_EQ(feedback::led_off(0), 0);
	EXPECT_FALSE(led0Lit());
}

struct Indication : public ::testing::Test {
	Indication()
	{
		drv_led_start();
		feedback::led_init();
		feedback::buzzer_init();
		emu::clock_advance(1000000);   // any blink message from before has ended
		feedback::blink_msg_state();
		cpuload_s idle{};
		cpuload_pub.publish(idle);
		state.arming_state = vs::ARMING_STATE_STANDBY;
		state.pre_flight_checks_pass = true;
		state.home_valid = true;
		state.global_position_valid = true;
		requests.records();
		tunes.records();
	}

	void cycle(bool changed = false)
	{
		emu::clock_advance(10000);
		status.controlStatusLeds(hrt_absolute_time(), state, changed);
	}

	void tuneCycle()
	{
		emu::clock_advance(10000);
		status.updateTunes(state);
	}

	StatusFeedback status{nullptr};
	StatusFeedback::VehicleState state{};
	tav_test::TopicReader<led_control_s> requests{ORB_ID(led_control)};
	tav_test::TopicReader<tune_control_s> tunes{ORB_ID(tune_control)};
	uORB::Publication<cpuload_s> cpuload_pub{ORB_ID(cpuload)};
};

TEST_F(Indication, TheStatusLedShowsTheVehicleState)
{
	const struct {
		const char *name;
		uint8_t arming_state;
		bool checks_pass, failsafe, home_valid;
		uint8_t battery;
		bool published;
		uint8_t color, mode;
	} cases[] = {
		{"ready", vs::ARMING_STATE_STANDBY, true, false, true, bs::BATTERY_WARNING_NONE, true, led::COLOR_GREEN, led::MODE_BREATHE},
		{"ready without home", vs::ARMING_STATE_STANDBY, true, false, false, bs::BATTERY_WARNING_NONE, true, led::COLOR_BLUE, led::MODE_BREATHE},
		{"checks failing", vs::ARMING_STATE_STANDBY, false, false, true, bs::BATTERY_WARNING_NONE, true, led::COLOR_RED, led::MODE_BLINK_FAST},
		{"armed", vs::ARMING_STATE_ARMED, true, false, true, bs::BATTERY_WARNING_NONE, true, led::COLOR_GREEN, led::MODE_ON},
		{"armed, checks failing", vs::ARMING_STATE_ARMED, false, false, true, bs::BATTERY_WARNING_NONE, true, led::COLOR_GREEN, led::MODE_ON},
		{"armed in failsafe", vs::ARMING_STATE_ARMED, true, true, true, bs::BATTERY_WARNING_LOW, true, led::COLOR_PURPLE, led::MODE_ON},
		{"armed, battery low", vs::ARMING_STATE_ARMED, true, false, true, bs::BATTERY_WARNING_LOW, true, led::COLOR_AMBER, led::MODE_ON},
		{"armed, battery critical", vs::ARMING_STATE_ARMED, true, false, false, bs::BATTERY_WARNING_CRITICAL, true, led::COLOR_RED, led::MODE_ON},
		{"standby error", vs::ARMING_STATE_STANDBY_ERROR, true, false, true, bs::BATTERY_WARNING_NONE, true, led::COLOR_RED, led::MODE_BLINK_NORMAL},
		{"starting up", vs::ARMING_STATE_INIT, true, false, true, bs::BATTERY_WARNING_NONE, false, 0, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		state.arming_state = c.arming_state;
		state.pre_flight_checks_pass = c.checks_pass;
		state.failsafe = c.failsafe;
		state.home_valid = c.home_valid;
		state.battery_warning = c.battery;

		cycle(false);
		EXPECT_TRUE(requests.records().empty()) << "nothing changed";
		cycle(true);
		auto r = requests.records();
		ASSERT_EQ(r.size(), c.published ? 1u : 0u);

		if (c.published) {
			EXPECT_EQ(r[0].color, c.color);
			EXPECT_EQ(r[0].mode, c.mode);
		}
	}
}

TEST_F(Indication, ABlinkMessageOwnsTheLedUntilItEnds)
{
	feedback::tune_mission_warn(false);
	auto r = requests.records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].color, led::COLOR_YELLOW);
	EXPECT_EQ(r[0].mode, led::MODE_BLINK_FAST);
	EXPECT_TRUE(tunes.records().empty()) << "without the buzzer";

	for (int i = 0; i < 70; i++) {   // through 700 ms
		cycle(true);
	}

	EXPECT_TRUE(requests.records().empty());
	cycle(false);   // ended: the state is shown again
	r = requests.records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].mode, led::MODE_BREATHE);
}

TEST_F(Indication, CpuOverloadFlashesTheBoardLedAndTurnsTheStatusLedPurple)
{
	cycle(true);
	requests.records();
	EXPECT_FALSE(led0Lit());

	cpuload_s load{};
	load.load = 0.99f;
	cpuload_pub.publish(load);
	cycle(false);   // the overload starts: shown as the state still
	auto r = requests.records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].mode, led::MODE_BREATHE);

	int flips = 0;
	bool lit = led0Lit();

	for (int i = 0; i < 50; i++) {   // 500 ms
		cycle(i == 30);
		flips += led0Lit() != lit;
		lit = led0Lit();
	}

	EXPECT_EQ(flips, 10) << "toggled every 50 ms";
	r = requests.records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].color, led::COLOR_PURPLE);
	EXPECT_EQ(r[0].mode, led::MODE_BLINK_FAST);

	load.load = 0.2f;
	cpuload_pub.publish(load);
	cycle(false);
	EXPECT_FALSE(led0Lit());
	r = requests.records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].mode, led::MODE_BREATHE);

	// Armed, an overload shows after a millisecond already.
	state.arming_state = vs::ARMING_STATE_ARMED;
	load.load = 0.99f;
	cpuload_pub.publish(load);
	cycle(false);
	r = requests.records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].mode, led::MODE_ON);
	cycle(true);
	r = requests.records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].color, led::COLOR_PURPLE);
	EXPECT_EQ(r[0].mode, led::MODE_BLINK_FAST);
}

TEST_F(Indication, ATuneIsNotRestartedWhilePlaying)
{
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

	feedback::set_tune_override(tc::TUNE_ID_PARACHUTE_RELEASE);
	auto played = tunes.records();
	ASSERT_EQ(played.size(), 1u);
	EXPECT_TRUE(played[0].tune_override);
}

TEST_F(Indication, TunesFollowArmingBatteryAndFailsafe)
{
	state.arming_state = vs::ARMING_STATE_ARMED;
	tuneCycle();
	EXPECT_EQ(tuneIds(tunes.records()), std::vector<uint8_t>({tc::TUNE_ID_ARMING_WARNING}));

	// A critical battery cuts in and repeats each time its tune has ended.
	state.battery_warning = bs::BATTERY_WARNING_CRITICAL;

	for (int i = 0; i < 300; i++) {
		tuneCycle();
	}

	EXPECT_EQ(tuneIds(tunes.records()), std::vector<uint8_t>(4, tc::TUNE_ID_BATTERY_WARNING_FAST));

	state.usb_connected = true;   // on the bench only a low battery sounds
	emu::clock_advance(1000000);
	tuneCycle();
	EXPECT_EQ(tuneIds(tunes.records()), std::vector<uint8_t>({tc::TUNE_ID_STOP}));

	state.usb_connected = false;
	state.battery_warning = bs::BATTERY_WARNING_NONE;
	state.failsafe = true;
	tuneCycle();
	EXPECT_EQ(tuneIds(tunes.records()), std::vector<uint8_t>({tc::TUNE_ID_BATTERY_WARNING_FAST}));
	auto r = requests.records();
	ASSERT_FALSE(r.empty());
	EXPECT_EQ(r.back().color, led::COLOR_PURPLE);

	state.arming_state = vs::ARMING_STATE_STANDBY;
	state.failsafe = false;
	emu::clock_advance(1000000);
	tuneCycle();
	EXPECT_EQ(tuneIds(tunes.records()), std::vector<uint8_t>({tc::TUNE_ID_STOP, tc::TUNE_ID_NOTIFY_NEUTRAL}));
	tuneCycle();
	EXPECT_TRUE(tunes.records().empty());
}

} // namespace

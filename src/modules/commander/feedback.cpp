/*
 * Turns events into published tune and status LED requests, and board LED requests into ioctls on
 * one open device. A message goes through blink_msg, which sets the blink deadline, publishes the
 * colour and hands the tune to set_tune; blink_msg_state later reports the end of the blink. The
 * bookkeeping is file-wide and has no lock, so the calls belong on one thread. buzzer_init must
 * run before set_tune: until then every duration is 0 and every tune counts as repeating.
 */
#include "feedback.hpp"

#include <drivers/drv_hrt.h>
#include <drivers/drv_led.h>
#include <errno.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>
#include <uORB/Publication.hpp>
#include <uORB/topics/led_control.h>
#include <uORB/topics/tune_control.h>

namespace feedback
{
namespace
{

constexpr hrt_abstime blink_msg_duration = 700000;
constexpr int num_tunes = 16;

using led = led_control_s;
using tc = tune_control_s;

// Durations (us) of the tunes that end by themselves; 0 repeats until stopped.
uint32_t tune_durations[num_tunes] {};
// -1 equals no valid tune, so the first tune asked for after buzzer_init is played.
int last_tune{-1};
// End of the last timed tune. It stays set after that time has passed and returns to 0 only when a
// repeating tune is played or the buzzer is initialised.
hrt_abstime tune_end{0};

hrt_abstime blink_msg_end{0};

int led_fd{-1};
// Kept between calls: the LED mask set in led_init goes out with each later request, because
// rgbled_set_color_and_mode changes only the other fields.
led_control_s led_control{};
uORB::Publication<led_control_s, led_control_s::ORB_QUEUE_LENGTH> led_control_pub{ORB_ID(led_control)};
uORB::Publication<tune_control_s, tune_control_s::ORB_QUEUE_LENGTH> tune_control_pub{ORB_ID(tune_control)};

void publish_tune(int tune, bool override)
{
	tune_control_s record{};
	record.tune_id = static_cast<uint8_t>(tune);
	record.tune_override = override;
	record.volume = tc::VOLUME_LEVEL_DEFAULT;
	record.timestamp = hrt_absolute_time();
	tune_control_pub.publish(record);
}

void blink_msg(uint8_t color, bool use_buzzer, int tune)
{
	// A message that arrives during another one replaces its colour and restarts the full 700 ms.
	blink_msg_end = hrt_absolute_time() + blink_msg_duration;
	rgbled_set_color_and_mode(color, led::MODE_BLINK_FAST);

	if (use_buzzer) {
		set_tune(tune);
	}
}

int led_request(int request, int number)
{
	if (led_fd < 0) {
		return -1;
	}

	return tav_ioctl(led_fd, request, static_cast<unsigned long>(number));
}

} // namespace

int buzzer_init()
{
	for (uint32_t &d : tune_durations) {
		d = 0;
	}

	tune_durations[tc::TUNE_ID_NOTIFY_POSITIVE] = 800000;
	tune_durations[tc::TUNE_ID_NOTIFY_NEUTRAL] = 500000;
	tune_durations[tc::TUNE_ID_NOTIFY_NEGATIVE] = 900000;
	tune_durations[tc::TUNE_ID_ARMING_WARNING] = 3000000;
	tune_durations[tc::TUNE_ID_BATTERY_WARNING_SLOW] = 800000;
	tune_durations[tc::TUNE_ID_BATTERY_WARNING_FAST] = 800000;
	tune_durations[tc::TUNE_ID_SINGLE_BEEP] = 300000;
	tune_durations[tc::TUNE_ID_HOME_SET] = 800000;
	last_tune = -1;
	tune_end = 0;
	tune_control_pub.advertise();
	return 0;
}

void buzzer_deinit()
{
	tune_control_pub.unadvertise();
}

// Plays or drops a request, using the last tune and its end time. While a timed tune runs, only a
// different timed tune may replace it; a repeating one, such as TUNE_ID_STOP, has to wait.
// Example: HOME_SET at 1000000 gives tune_end 1800000; STOP at 1200000 is dropped, STOP at 1800001
// is played and sets tune_end to 0, and further STOP requests are then dropped as repetitions.
// Callers can therefore ask for the same tune in every cycle.
void set_tune(int tune)
{
	if (tune < 0 || tune >= num_tunes) {
		return;
	}

	const hrt_abstime now = hrt_absolute_time();
	const uint32_t duration = tune_durations[tune];
	bool play;

	if (tune_end == 0) {
		play = tune != last_tune;

	} else {
		play = (duration != 0 && tune != last_tune) || now > tune_end;
	}

	if (play) {
		publish_tune(tune, false);
		last_tune = tune;
		tune_end = duration != 0 ? now + duration : 0;
	}
}

// Leaves last_tune and tune_end alone, so set_tune decides its next request as if the override had
// not been played.
void set_tune_override(int tune)
{
	if (tune >= 0 && tune < num_tunes) {
		publish_tune(tune, true);
	}
}

void tune_home_set(bool use_buzzer) { blink_msg(led::COLOR_GREEN, use_buzzer, tc::TUNE_ID_HOME_SET); }
void tune_mission_ok(bool use_buzzer) { blink_msg(led::COLOR_GREEN, use_buzzer, tc::TUNE_ID_NOTIFY_POSITIVE); }
void tune_mission_warn(bool use_buzzer) { blink_msg(led::COLOR_YELLOW, use_buzzer, tc::TUNE_ID_NOTIFY_NEUTRAL); }
void tune_mission_fail(bool use_buzzer) { blink_msg(led::COLOR_RED, use_buzzer, tc::TUNE_ID_NOTIFY_NEGATIVE); }
void tune_positive(bool use_buzzer) { tune_mission_ok(use_buzzer); }
void tune_negative(bool use_buzzer) { tune_mission_fail(use_buzzer); }
void tune_neutral(bool use_buzzer) { blink_msg(led::COLOR_WHITE, use_buzzer, tc::TUNE_ID_NOTIFY_NEUTRAL); }
void tune_failsafe(bool use_buzzer) { blink_msg(led::COLOR_PURPLE, use_buzzer, tc::TUNE_ID_BATTERY_WARNING_FAST); }

int blink_msg_state()
{
	if (blink_msg_end == 0) {
		return 0;
	}

	if (hrt_absolute_time() > blink_msg_end) {
		// Clearing the deadline makes the result 2 appear once, so a second reader of this
		// function would miss the end of the blink.
		blink_msg_end = 0;
		return 2;
	}

	return 1;
}

int led_init()
{
	blink_msg_end = 0;
	led_control = led_control_s{};
	led_control.led_mask = led::ALL_LEDS;
	led_control.mode = led::MODE_OFF;
	led_control.priority = 0;
	led_control.timestamp = hrt_absolute_time();
	led_control_pub.publish(led_control);

	// A repeated init closes the earlier descriptor first, or it would leak.
	if (led_fd >= 0) {
		tav_close(led_fd);
	}

	led_fd = tav_open(LED_DEVICE_PATH, O_RDWR);

	if (led_fd < 0) {
		// Saved before logging, since the log call may change errno.
		const int error = errno;
		tav_log_modulename(TAV_LOG_LEVEL_INFO, TAV_LOG_MODULE, "LED: open %s failed (%i)", LED_DEVICE_PATH, error);
		return -error;
	}

	// LED 0 is left as the board's start left it: lit, it reports a step
	// of the start that failed.
	led_on(3);

	// LED 1 is switched on to learn whether the device accepts requests, then off again; the
	// result for LED 3 is not looked at.
	if (led_on(1) != 0) {
		TAV_WARN("Amber LED: ioctl fail");
		return -1;
	}

	led_off(1);
	return 0;
}

void led_deinit()
{
	led_control_pub.unadvertise();

	if (led_fd >= 0) {
		tav_close(led_fd);
		// Makes later LED requests return -1 and keeps a second deinit from closing the descriptor
		// twice.
		led_fd = -1;
	}
}

int led_toggle(int number) { return led_request(LED_TOGGLE, number); }
int led_on(int number) { return led_request(LED_ON, number); }
int led_off(int number) { return led_request(LED_OFF, number); }

void rgbled_set_color_and_mode(uint8_t color, uint8_t mode, uint8_t blinks, uint8_t prio)
{
	led_control.mode = mode;
	led_control.color = color;
	led_control.num_blinks = blinks;
	led_control.priority = prio;
	led_control.timestamp = hrt_absolute_time();
	led_control_pub.publish(led_control);
}

void rgbled_set_color_and_mode(uint8_t color, uint8_t mode)
{
	rgbled_set_color_and_mode(color, mode, 0, 0);
}

void BoardFeedback::init()
{
	led_init();
	buzzer_init();
}

void BoardFeedback::deinit()
{
	led_deinit();
	buzzer_deinit();
}

// There is no default case: a value outside the enumerators does nothing.
void BoardFeedback::message(Message message)
{
	switch (message) {
	case Message::Positive: tune_positive(true); break;

	case Message::Neutral: tune_neutral(true); break;

	case Message::Negative: tune_negative(true); break;

	case Message::MissionOk: tune_mission_ok(true); break;

	case Message::MissionWarning: tune_mission_warn(true); break;

	case Message::MissionFailure: tune_mission_fail(true); break;

	case Message::Failsafe: tune_failsafe(true); break;
	}
}

StatusFeedback::Blink BoardFeedback::blinkState()
{
	switch (blink_msg_state()) {
	case 1: return Blink::Running;

	case 2: return Blink::JustEnded;

	default: return Blink::None;
	}
}

} // namespace feedback

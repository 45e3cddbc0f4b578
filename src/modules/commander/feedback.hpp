#pragma once
// What the commander shows and plays: requests to the status LED
// (led_control), the board LEDs ("/dev/led0") and the buzzer (tune_control),
// and short blink messages that confirm an event (home set, mission
// accepted, ...). The state is the module's own: one commander runs.
#include "commander_interfaces.hpp"

#include <stdint.h>

namespace feedback
{

// Advertises tune_control; 0.
int buzzer_init();
void buzzer_deinit();

// Plays a tune unless it would restart the one already playing: a
// repeating tune (no duration) is not requested again while it is the last
// one, and a timed tune is not cut short by a repetition of itself.
void set_tune(int tune);
// Plays a tune at once, interrupting whatever plays.
void set_tune_override(int tune);

// Blink messages: the status LED blinks fast for 700 ms in the message's
// colour, with its tune when use_buzzer is set.
void tune_home_set(bool use_buzzer);
void tune_mission_ok(bool use_buzzer);
void tune_mission_warn(bool use_buzzer);
void tune_mission_fail(bool use_buzzer);
void tune_positive(bool use_buzzer);
void tune_negative(bool use_buzzer);
void tune_neutral(bool use_buzzer);
void tune_failsafe(bool use_buzzer);

// 0 no blink message, 1 one is running, 2 one has just ended (reported once).
int blink_msg_state();

// Opens the LED device and checks that it takes requests (LED 0, the
// board's own, keeps what the board's start showed on it); 0, the negative
// error when the device cannot be opened, or -1 when it refuses requests.
// Without the device the LED calls do nothing.
int led_init();
void led_deinit();
int led_toggle(int led);
int led_on(int led);
int led_off(int led);

// Publishes a status LED request (colour and mode of led_control).
void rgbled_set_color_and_mode(uint8_t color, uint8_t mode, uint8_t blinks, uint8_t prio);
void rgbled_set_color_and_mode(uint8_t color, uint8_t mode);

// The commander's feedback on this board: the calls above behind the main
// loop's interface. init() at the start of the loop, deinit() at its end.
class BoardFeedback : public StatusFeedback
{
public:
	void init();
	void deinit();

	void setTune(uint8_t tune_id) override { set_tune(tune_id); }
	void setTuneOverride(uint8_t tune_id) override { set_tune_override(tune_id); }
	void message(Message message) override;
	Blink blinkState() override;
	void setStatusLed(uint8_t color, uint8_t mode) override { rgbled_set_color_and_mode(color, mode); }
	void setBoardLed(bool on) override { on ? led_on(0) : led_off(0); }
};

} // namespace feedback

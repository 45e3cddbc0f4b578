/*
 * Chooses one tune and one LED pattern from the vehicle state and passes them to the feedback
 * functions, which drop repeated tunes and time the blink messages. Between calls it remembers
 * whether the arming tune was played, when an overload began and when the board LED last toggled.
 * Tunes started in updateTunes can also start a blink message, and controlStatusLeds then leaves
 * the status LED alone until that message has ended.
 */
#include "status_feedback.hpp"

#include "feedback.hpp"

#include <uORB/topics/battery_status.h>
#include <uORB/topics/led_control.h>
#include <uORB/topics/tune_control.h>
#include <uORB/topics/vehicle_status.h>

using vs = vehicle_status_s;
using led = led_control_s;
using tc = tune_control_s;

void StatusFeedback::updateTunes(const VehicleState &state)
{
	const bool armed = state.arming_state == vs::ARMING_STATE_ARMED;
	const uint8_t battery = state.battery_warning;

	if (armed && !_arm_tune_played) {
		feedback::set_tune(tc::TUNE_ID_ARMING_WARNING);
		// Doubles as a record of having been armed: it limits the warning to once per arming and
		// triggers the neutral tune on disarming.
		_arm_tune_played = true;

	} else {
		int tune = -1;   // -1: the state's default

		if (state.usb_connected && !state.hil) {
			// On the bench only a low battery is worth a sound.
			if (battery == battery_status_s::BATTERY_WARNING_LOW) {
				tune = tc::TUNE_ID_BATTERY_WARNING_SLOW;
			}

		} else if (!state.hil) {
			if (battery == battery_status_s::BATTERY_WARNING_CRITICAL) {
				tune = tc::TUNE_ID_BATTERY_WARNING_FAST;

			} else if (battery == battery_status_s::BATTERY_WARNING_LOW) {
				tune = tc::TUNE_ID_BATTERY_WARNING_SLOW;
			}
		}

		if (tune >= 0) {
			feedback::set_tune(tune);

		} else if (state.failsafe && armed) {
			feedback::tune_failsafe(true);

		} else {
			// Asked for in every quiet cycle. set_tune holds it back while a timed tune runs, so
			// the 3 s arming warning is not cut off in the next cycle.
			feedback::set_tune(tc::TUNE_ID_STOP);
		}
	}

	if (!armed) {
		if (_arm_tune_played) {
			feedback::tune_neutral(true);
		}

		_arm_tune_played = false;
	}
}

void StatusFeedback::controlStatusLeds(hrt_abstime now, const VehicleState &state, bool changed)
{
	const int blink = feedback::blink_msg_state();

	if (blink == 1) {
		return;   // a blink message owns the LED until it ends
	}

	// The blink message overwrote the state's colour and pattern, so its end forces them to be
	// published again.
	changed |= blink == 2;

	cpuload_s cpuload;

	// Without a new sample the earlier verdict stands. The load is a fraction compared with a
	// percentage: 0.95 counts as 95.
	if (_cpuload_sub.update(&cpuload)) {
		const bool overload = cpuload.load * 100.f > _param_com_cpu_max.get() || cpuload.ram_usage > 0.99f;

		if (overload && _overload_start == 0) {
			_overload_start = now;

		} else if (!overload) {
			_overload_start = 0;
		}
	}

	const bool overload = _overload_start != 0;
	// The comparison guards the unsigned subtraction, which would wrap to a huge duration if now
	// were earlier than the start.
	const hrt_abstime overload_for = overload && now > _overload_start ? now - _overload_start : 0;

	if (changed || overload != _last_overload) {
		uint8_t mode = led::MODE_OFF;
		bool publish = true;
		bool show_overload = false;

		if (state.arming_state == vs::ARMING_STATE_ARMED) {
			show_overload = overload && overload_for >= 1000;
			mode = show_overload ? led::MODE_BLINK_FAST : led::MODE_ON;

		} else if (overload && overload_for >= 250000) {
			show_overload = true;
			mode = led::MODE_BLINK_FAST;

		} else if (!state.pre_flight_checks_pass) {
			mode = led::MODE_BLINK_FAST;

		} else if (state.arming_state == vs::ARMING_STATE_STANDBY) {
			mode = led::MODE_BREATHE;

		} else if (state.arming_state == vs::ARMING_STATE_INIT) {
			// Publishes nothing, so the LED keeps showing the previous request.
			publish = false;

		} else {
			mode = led::MODE_BLINK_NORMAL;
		}

		uint8_t color = led::COLOR_RED;

		if (show_overload) {
			color = led::COLOR_PURPLE;

		} else if (mode == led::MODE_ON || mode == led::MODE_BREATHE) {
			// The first match wins: a failsafe hides a battery warning, and a battery warning
			// hides a missing home or global position.
			if (state.failsafe) {
				color = led::COLOR_PURPLE;

			} else if (state.battery_warning == battery_status_s::BATTERY_WARNING_LOW) {
				color = led::COLOR_AMBER;

			} else if (state.battery_warning == battery_status_s::BATTERY_WARNING_CRITICAL) {
				color = led::COLOR_RED;

			} else if (!state.home_valid || !state.global_position_valid) {
				color = led::COLOR_BLUE;

			} else {
				color = led::COLOR_GREEN;
			}
		}

		if (publish) {
			feedback::rgbled_set_color_and_mode(color, mode);
		}

		_last_overload = overload;
	}

	if (!overload) {
		feedback::led_off(0);

	} else if (now - _led_overload_toggle >= 50000) {
		feedback::led_toggle(0);
		_led_overload_toggle = now;
	}
}

// The PWM output driver: timers set up at the first cycle, then every cycle
// the mixing output's values written to the compare registers.

#include "PWMOut.hpp"

#include <drivers/drv_pwm_output.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>
#include <tav_platform_common/tav_work_queue/WorkQueueConfigs.hpp>

#include <inttypes.h>
#include <stdio.h>

#include <new>

PWMOut::PWMOut() :
	OutputModuleInterface(MODULE_NAME, tav::wq_configurations::hp_default),
	_cycle_perf(perf_alloc(PC_ELAPSED, "pwm_out: cycle")),
	_interval_perf(perf_alloc(PC_INTERVAL, "pwm_out: interval"))
{
}

PWMOut::~PWMOut()
{
	up_pwm_servo_deinit(_pwm_mask);
	perf_free(_cycle_perf);
	perf_free(_interval_perf);
}

bool PWMOut::init()
{
	ScheduleNow();
	return true;
}

param_t PWMOut::timer_param(unsigned timer) const
{
	char name[32];
	snprintf(name, sizeof(name), "%s_TIM%u", "PWM_MAIN", timer);
	return param_find(name);
}

param_t PWMOut::channel_param(const char *what, unsigned channel) const
{
	// Channels count from 0 in the code but from 1 in the parameter names: FUNC of channel 0 is
	// PWM_MAIN_FUNC1. Timers keep their number, so timer 0 is PWM_MAIN_TIM0.
	char name[32];
	snprintf(name, sizeof(name), "%s_%s%u", "PWM_MAIN", what, channel + 1);
	return param_find(name);
}

// Sets up the timers once, then arms or disarms the outputs. The setup narrows _pwm_mask step by
// step: first by timers configured for something else, then to the channels up_pwm_servo_init()
// grants, then by timers that refuse their rate.
bool PWMOut::update_pwm_out_state(bool on)
{
	if (on && !_pwm_initialized && _pwm_mask != 0) {
		for (unsigned timer = 0; timer < MAX_IO_TIMERS; timer++) {
			const uint32_t group = static_cast<uint32_t>(io_timer_get_group(timer));

			if ((_pwm_mask & group) == 0) {
				continue;
			}

			int32_t value = 0;
			param_get(timer_param(timer), &value);

			if (value >= 1) {
				_timer_rates[timer] = value;

			} else if (value == -1) {
				_timer_rates[timer] = 0;   // OneShot

			} else {
				// With all 8 channels in the mask and a group of 0x0F, 0xFF becomes 0xF0.
				_pwm_mask &= ~group;   // DShot or off: left to another driver
			}
		}

		// A negative result leaves _pwm_initialized and _pwm_on false, so Run() tries again in its
		// next cycle.
		const int ret = up_pwm_servo_init(_pwm_mask);

		if (ret < 0) {
			TAV_ERR("up_pwm_servo_init failed (%i)", ret);
			return false;
		}

		_pwm_mask = static_cast<uint32_t>(ret);

		for (unsigned timer = 0; timer < MAX_IO_TIMERS; timer++) {
			const uint32_t group = static_cast<uint32_t>(io_timer_get_group(timer));

			if (_timer_rates[timer] < 0 || (_pwm_mask & group) == 0) {
				continue;
			}

			const int r = up_pwm_servo_set_rate_group_update(timer, static_cast<unsigned>(_timer_rates[timer]));

			if (r != 0) {
				TAV_ERR("up_pwm_servo_set_rate_group_update failed for timer %i, rate %i (%i)",
					static_cast<int>(timer), _timer_rates[timer], r);
				_timer_rates[timer] = NO_RATE;
				_pwm_mask &= ~group;
			}
		}

		_pwm_initialized = true;

		// Channels lost during the setup have their function disabled, so that the mixing output
		// no longer counts them as its own.
		for (unsigned ch = 0; ch < _num_outputs; ch++) {
			if ((_pwm_mask & (1u << ch)) == 0) {
				_mixing_output.disableFunction(static_cast<int>(ch));
			}
		}
	}

	up_pwm_servo_arm(on, _pwm_mask);
	_pwm_on = on;
	return true;
}

bool PWMOut::updateOutputs(bool stop_motors, uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs,
			   unsigned num_control_groups_updated)
{
	(void)stop_motors;

	// Run() updates the mixing output before it sets up the timers, so a call in the first cycle
	// can arrive here too early to write registers.
	if (_pwm_initialized) {
		for (unsigned i = 0; i < num_outputs && i < _num_outputs; i++) {
			if (!_mixing_output.isFunctionSet(static_cast<int>(i))) {
				outputs[i] = 0;   // no pulses
			}

			if ((_pwm_mask & (1u << i)) != 0) {
				up_pwm_servo_set(i, outputs[i]);
			}
		}
	}

	// Triggered only when new control values came in, so that OneShot pulses follow the control
	// updates and not every call.
	if (num_control_groups_updated > 0) {
		up_pwm_update(_pwm_mask);   // fires the OneShot pulses
	}

	return true;
}

// Reloads the parameters, then writes starting values for driven channels that had no function
// before and have one now. A channel that only changes from one function to another keeps its
// settings.
void PWMOut::update_params()
{
	// Taken before updateParams(), which can assign functions; afterwards a new assignment could
	// not be told from an old one.
	uint32_t previously_set = 0;

	for (unsigned ch = 0; ch < _num_outputs; ch++) {
		if (_mixing_output.isFunctionSet(static_cast<int>(ch))) {
			previously_set |= 1u << ch;
		}
	}

	updateParams();

	// In the first cycle, functions from the stored configuration could look new, and their saved
	// limits would be overwritten.
	if (_first_update_cycle) {
		return;
	}

	for (unsigned ch = 0; ch < _num_outputs; ch++) {
		if ((previously_set & (1u << ch)) != 0 || (_pwm_mask & (1u << ch)) == 0) {
			continue;
		}

		int32_t function = 0;

		if (param_get(channel_param("FUNC", ch), &function) != 0) {
			continue;
		}

		const int channel = static_cast<int>(ch) + 1;

		if (function >= static_cast<int32_t>(OutputFunction::Servo1) && function <= static_cast<int32_t>(OutputFunction::ServoMax)) {
			const int32_t disarmed = SERVO_DISARMED;
			param_set(channel_param("DIS", ch), &disarmed);
			TAV_INFO("Setting channel %i disarmed to %i", channel, static_cast<int>(disarmed));

			// The channels of a timer share its rate, so it goes from 400 to 50 Hz only if none of
			// them had a function before. With previously_set 0x01 and a group of 0x0F, a new
			// servo at index 2 leaves the rate alone. Only the parameter changes here: a running
			// timer keeps its rate, as rates are applied during setup.
			for (unsigned timer = 0; timer < MAX_IO_TIMERS; timer++) {
				const uint32_t group = static_cast<uint32_t>(io_timer_get_group(timer));

				if ((group & (1u << ch)) == 0 || (group & previously_set) != 0) {
					continue;
				}

				int32_t rate = 0;
				const param_t p = timer_param(timer);

				if (param_get(p, &rate) == 0 && rate == DEFAULT_RATE) {
					const int32_t servo_rate = SERVO_RATE;
					param_set(p, &servo_rate);
					TAV_INFO("setting timer %i to %i Hz", static_cast<int>(timer), static_cast<int>(servo_rate));
				}
			}

		} else if (function >= static_cast<int32_t>(OutputFunction::Motor1)
			   && function <= static_cast<int32_t>(OutputFunction::MotorMax)) {
			const int32_t min = MOTOR_MIN;
			const int32_t max = MOTOR_MAX;
			param_set(channel_param("MIN", ch), &min);
			param_set(channel_param("MAX", ch), &max);
			TAV_INFO("Setting channel %i minimum to %i", channel, static_cast<int>(min));
			TAV_INFO("Setting channel %i maximum to %i", channel, static_cast<int>(max));
		}
	}
}

void PWMOut::Run()
{
	// Scheduling and callbacks are stopped before the cleanup, so that they trigger no further run
	// on an instance that is going away.
	if (should_exit()) {
		ScheduleClear();
		_mixing_output.unregister();
		exit_and_cleanup();
		return;
	}

	perf_begin(_cycle_perf);
	perf_count(_interval_perf);

	_mixing_output.update();

	if (!_pwm_on) {
		update_pwm_out_state(true);
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		update_params();
	}

	// Comes after the outputs are written, as it may move the driver to another work queue.
	_mixing_output.updateSubscriptions(true);

	perf_end(_cycle_perf);
	_first_update_cycle = false;
}

int PWMOut::print_status()
{
	perf_print_counter(_cycle_perf);
	perf_print_counter(_interval_perf);
	_mixing_output.printStatus();

	for (unsigned timer = 0; timer < MAX_IO_TIMERS; timer++) {
		// Timers left to another driver, or whose rate was refused, hold NO_RATE and are not
		// listed; a listed rate of 0 means OneShot.
		if (_timer_rates[timer] < 0) {
			continue;
		}

		TAV_INFO_RAW("Timer %i: rate: %3i", static_cast<int>(timer), _timer_rates[timer]);
		const uint32_t channels = up_pwm_servo_get_rate_group(timer);

		if (channels != 0) {
			TAV_INFO_RAW(" channels: ");

			for (unsigned ch = 0; ch < MAX_TIMER_IO_CHANNELS; ch++) {
				if ((channels & (1u << ch)) != 0) {
					TAV_INFO_RAW("%lu ", static_cast<unsigned long>(ch));
				}
			}
		}

		TAV_INFO_RAW("\n");
	}

	return 0;
}

int PWMOut::task_spawn(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	return start_work_item(new (std::nothrow) PWMOut());
}

int PWMOut::custom_command(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	// The module adds no commands of its own, so an unknown one prints the usage and returns 1.
	return print_usage("unknown command");
}

int PWMOut::print_usage(const char *reason)
{
	if (reason != nullptr) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("pwm_out", "driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return (reason == nullptr) ? 0 : 1;
}

extern "C" int pwm_out_main(int argc, char *argv[])
{
	return PWMOut::main(argc, argv);
}

/*
 * Turns mixed actuator values into timer pulses from a work queue. Run() updates the mixing
 * output, which hands its values back through updateOutputs(); the timers are set up later in the
 * same first cycle, and the setup is repeated in following cycles if it fails. _pwm_mask ties the
 * steps together: it starts with all channels, loses those this driver does not get, and decides
 * which compare registers are written.
 */
#pragma once

// The PWM output driver: the board's 8 outputs as PWM or OneShot pulses from
// the three output timers, one rate per timer, values from its mixing output.

#include <drivers/drv_hrt.h>
#include <lib/mixer_module/mixer_module.hpp>
#include <parameters/param.h>
#include <perf/perf_counter.h>
#include <tav_arch/io_timer.h>
#include <tav_platform_common/module.h>
#include <uORB/SubscriptionInterval.hpp>
#include <uORB/topics/parameter_update.h>

#include <stdint.h>

class PWMOut : public ModuleBase<PWMOut>, public OutputModuleInterface
{
public:
	PWMOut();
	~PWMOut() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;

	bool init();

	bool updateOutputs(bool stop_motors, uint16_t outputs[MAX_ACTUATORS], unsigned num_outputs,
			   unsigned num_control_groups_updated) override;

	// Timer rates as set up: Hz, 0 OneShot, -1 not driven.
	int timerRate(unsigned timer) const { return _timer_rates[timer]; }
	uint32_t pwmMask() const { return _pwm_mask; }

private:
	static constexpr int NO_RATE = -1;
	static constexpr int32_t DEFAULT_RATE = 400;
	static constexpr int32_t SERVO_RATE = 50;
	static constexpr uint16_t SERVO_DISARMED = 1500;
	static constexpr uint16_t MOTOR_MIN = 1100;
	static constexpr uint16_t MOTOR_MAX = 1900;

	void Run() override;
	bool update_pwm_out_state(bool on);
	void update_params();
	param_t timer_param(unsigned timer) const;
	param_t channel_param(const char *what, unsigned channel) const;

	MixingOutput _mixing_output{"PWM_MAIN", MAX_TIMER_IO_CHANNELS, *this, MixingOutput::SchedulingPolicy::Auto, true};
	// Needs one NO_RATE per timer: entries without an initializer would be 0, which means OneShot.
	int _timer_rates[MAX_IO_TIMERS] {NO_RATE, NO_RATE, NO_RATE};
	// The interval is in microseconds, so parameter changes are picked up at most once a second.
	uORB::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	unsigned _num_outputs{MAX_TIMER_IO_CHANNELS};
	bool _pwm_on{false};
	uint32_t _pwm_mask{(1u << MAX_TIMER_IO_CHANNELS) - 1u};
	bool _pwm_initialized{false};
	// Stays true until the first Run() ends; update_params() writes no starting values before
	// that.
	bool _first_update_cycle{true};
	perf_counter_t _cycle_perf;
	perf_counter_t _interval_perf;
};

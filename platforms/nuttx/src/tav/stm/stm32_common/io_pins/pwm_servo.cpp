// The PWM servo interface over the timer layer.

#include <drivers/drv_pwm_output.h>

#include <tav_arch/io_timer.h>

#include <errno.h>

namespace
{

// Every call here passes through to the timer layer, which holds all the state: which channels are
// in which mode, and their rates and compare values. The usual order is init, a rate per timer
// group, a value per channel, arm, then an update that triggers the pulses. A channel may be in
// PWM or OneShot mode, so code that must reach all outputs handles both.
uint32_t pulse_channels()
{
	return static_cast<uint32_t>(io_timer_get_mode_channels(IOTimerChanMode_PWMOut)
				     | io_timer_get_mode_channels(IOTimerChanMode_OneShot));
}

} // namespace

int up_pwm_servo_init(uint32_t channel_mask)
{
	// Channels from an earlier init are stopped while their mode is still known, then released so
	// that the loop below can claim them again.
	const uint32_t previous = pulse_channels();
	io_timer_set_enable(false, IOTimerChanMode_OneShot, static_cast<io_timer_channel_allocation_t>(previous));
	io_timer_set_enable(false, IOTimerChanMode_PWMOut, static_cast<io_timer_channel_allocation_t>(previous));

	for (unsigned ch = 0; ch < MAX_TIMER_IO_CHANNELS; ch++) {
		if ((previous & (1u << ch)) != 0) {
			io_timer_unallocate_channel(ch);
		}
	}

	uint32_t started = 0;
	int last = 0;

	for (unsigned ch = 0; ch < MAX_TIMER_IO_CHANNELS; ch++) {
		if ((channel_mask & (1u << ch)) == 0) {
			continue;
		}

		last = io_timer_channel_init(ch, IOTimerChanMode_PWMOut, nullptr, nullptr);

		if (last == 0) {
			started |= 1u << ch;

		} else if (last == -EBUSY) {
			last = 0;
		}
	}

	return last < 0 ? last : static_cast<int>(started);
}

void up_pwm_servo_deinit(uint32_t channel_mask)
{
	// Only stops the pulses; the channels stay allocated until the next init releases them.
	up_pwm_servo_arm(false, channel_mask);
}

int up_pwm_servo_arm(bool armed, uint32_t channel_mask)
{
	const io_timer_channel_allocation_t mask = static_cast<io_timer_channel_allocation_t>(channel_mask);
	io_timer_set_enable(armed, IOTimerChanMode_OneShot, mask);
	io_timer_set_enable(armed, IOTimerChanMode_PWMOut, mask);
	return 0;
}

int up_pwm_servo_set_rate_group_update(unsigned timer, unsigned rate)
{
	if (timer >= MAX_IO_TIMERS || io_timer_get_group(timer) == 0) {
		return -1;
	}

	if (rate > PWM_HIGHEST_RATE) {
		return -ERANGE;
	}

	// Low rates are judged per timer: 10 Hz at a 1 MHz tick needs 100000 counts, too many for a
	// 16-bit counter but not for a 32-bit one.
	return io_timer_set_pwm_rate(timer, rate);
}

uint32_t up_pwm_servo_get_rate_group(unsigned timer)
{
	return static_cast<uint32_t>(io_timer_get_group(timer)) & pulse_channels();
}

int up_pwm_servo_set(unsigned channel, uint16_t value)
{
	return io_timer_set_ccr(channel, value);
}

uint16_t up_pwm_servo_get(unsigned channel)
{
	return io_timer_get_channel_ccr(channel);
}

void up_pwm_update(uint32_t channel_mask)
{
	io_timer_trigger(channel_mask);
}

#pragma once

// The PWM servo interface of the output drivers over the board's timers:
// channel set-up, rates per timer group, compare values and arming.

#include <stdint.h>

#define PWM_HIGHEST_RATE 10000   // Hz

// Starts the requested channels in PWM mode (after releasing every PWM and
// OneShot channel). Returns the mask of channels started, or the error of the
// last channel attempted when it failed for another reason than busy.
int up_pwm_servo_init(uint32_t channel_mask);
void up_pwm_servo_deinit(uint32_t channel_mask);
int up_pwm_servo_arm(bool armed, uint32_t channel_mask);
// A rate in Hz, 0 for OneShot; -1 for a timer above 2 or an empty entry,
// -ERANGE for a rate above PWM_HIGHEST_RATE.
int up_pwm_servo_set_rate_group_update(unsigned timer, unsigned rate);
uint32_t up_pwm_servo_get_rate_group(unsigned timer);
int up_pwm_servo_set(unsigned channel, uint16_t value);
uint16_t up_pwm_servo_get(unsigned channel);
// Fires the OneShot pulses of the channels in the mask.
void up_pwm_update(uint32_t channel_mask);

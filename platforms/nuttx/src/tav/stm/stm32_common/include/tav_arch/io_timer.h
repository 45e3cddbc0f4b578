#pragma once

// The timer layer under the output drivers: the board's timers and channels
// (tables given by the board), their allocation to channel modes, and the
// register programming for PWM, OneShot and capture. Every call returns 0 or
// a negative errno unless it says otherwise.

#include <drivers/drv_hrt.h>

#include <stdint.h>

#define MAX_IO_TIMERS           3
#define MAX_TIMER_IO_CHANNELS   8

typedef enum io_timer_channel_mode_t {
	IOTimerChanMode_NotUsed = 0,
	IOTimerChanMode_PWMOut  = 1,
	IOTimerChanMode_PWMIn   = 2,
	IOTimerChanMode_Capture = 3,
	IOTimerChanMode_OneShot = 4,
	IOTimerChanMode_Trigger = 5,
	IOTimerChanMode_Dshot   = 6,
	IOTimerChanMode_LED     = 7,
	IOTimerChanMode_PPS     = 8,
	IOTimerChanMode_Other   = 9,
	IOTimerChanModeSize
} io_timer_channel_mode_t;

typedef uint16_t io_timer_channel_allocation_t;  // one bit per channel

struct dshot_conf_t {
	uint32_t dma_base;
	uint8_t stream;
	uint8_t channel;
};

// A timer of the board.
struct io_timers_t {
	uint32_t base;            // register block
	uint32_t clock_register;  // RCC enable register
	uint32_t clock_bit;       // its enable bit
	uint32_t clock_freq;      // input clock, Hz
	uint32_t vectorno;        // capture interrupt
	dshot_conf_t dshot;
};

struct io_timers_channel_mapping_element_t {
	uint32_t channel_index;                  // first output channel
	uint32_t channel_count;
	uint32_t lowest_timer_channel;           // 1..4
	uint32_t channel_count_including_gaps;
};

struct io_timers_channel_mapping_t {
	io_timers_channel_mapping_element_t element[MAX_IO_TIMERS];
};

// An output channel of the board.
struct timer_io_channels_t {
	uint32_t gpio_out;       // pin in its alternate function
	uint32_t gpio_in;        // the same pin, for capture
	uint8_t timer_index;
	uint8_t timer_channel;   // 1..4
	bool complementary;      // the pin is the channel's CHxN output
	uint16_t masks;          // CCxIF, and CCxOF in the high byte
	uint8_t ccr_offset;      // CCR1..CCR4
};

// Given by the board.
extern const io_timers_t io_timers[MAX_IO_TIMERS];
extern const io_timers_channel_mapping_t io_timers_channel_mapping;
extern const timer_io_channels_t timer_io_channels[MAX_TIMER_IO_CHANNELS];

// Called from the capture interrupt for input channels.
typedef void (*channel_handler_t)(void *context, unsigned timer, unsigned channel, hrt_abstime now,
				  uint32_t count);

int io_timer_get_group(unsigned timer);   // channel mask of the timer, 0 if invalid
int io_timer_allocate_timer(unsigned timer, io_timer_channel_mode_t mode);
int io_timer_allocate_channel(unsigned channel, io_timer_channel_mode_t mode);
int io_timer_unallocate_channel(unsigned channel);   // the old mode
int io_timer_get_mode_channels(io_timer_channel_mode_t mode);   // mask, -1 for a bad mode
int io_timer_get_channel_mode(unsigned channel);     // -1 if invalid
int io_timer_init_timer(unsigned timer, io_timer_channel_mode_t mode);
int io_timer_channel_init(unsigned channel, io_timer_channel_mode_t mode, channel_handler_t handler, void *context);
int io_timer_set_enable(bool state, io_timer_channel_mode_t mode, io_timer_channel_allocation_t mask);
int io_timer_set_pwm_rate(unsigned timer, unsigned rate);
int io_timer_set_ccr(unsigned channel, uint16_t value);
uint16_t io_timer_get_channel_ccr(unsigned channel);   // the compare value in µs (PWM) or 1/8 µs (OneShot)
int io_timer_trigger(unsigned channel_mask);
uint32_t io_timer_channel_get_gpio_output(unsigned channel);

// Interrupt counts and over-captures of a channel, for status output.
uint32_t io_timer_channel_interrupts(unsigned channel);
uint32_t io_timer_channel_overflows(unsigned channel);

// Back to the reset state of the tables (nothing allocated); for a restart of
// the board and for tests.
void io_timer_reset_allocations();

// The timer layer: allocation of the board's timers and channels to modes,
// and the register programming of PWM, OneShot and capture channels.
//
// Compare values are given in the mode's unit, µs for PWM and 1/8 µs for
// OneShot. Each timer's prescaler is the largest integer divider whose tick
// is no slower than that unit's, and values are scaled by the tick actually
// reached, so pulse widths are exact on every input clock to within half a
// tick (84 MHz does not divide down to 8 MHz; there the tick is 8.4 MHz and
// 1500 still gives 187.5 µs).

#include <tav_arch/io_timer.h>

#include <tav_arch/chip.h>
#include <tav_arch/stm32_gpio.h>
#include <tav_arch/stm32_tim.h>

#include <errno.h>

namespace
{

// The two units that set_tick switches a timer between. A 16-bit compare value therefore reaches
// 65535 µs in PWM but about 8191 µs in OneShot.
constexpr uint32_t PWM_UNIT_HZ = 1000000;      // compare values in µs
constexpr uint32_t ONESHOT_UNIT_HZ = 8000000;  // compare values in 1/8 µs
constexpr uint32_t DEFAULT_ARR = 19999;        // 20 ms at the PWM tick

// What to_ticks and from_ticks need to convert values. set_tick writes both fields together with
// the prescaler register; changing one alone would scale every later pulse width on that timer
// wrongly.
struct TimerState {
	uint32_t divider{1};   // prescaler + 1
	uint32_t unit_hz{PWM_UNIT_HZ};
};

// At start every channel is unused.
io_timer_channel_allocation_t channel_allocations[IOTimerChanModeSize] = {(1u << MAX_TIMER_IO_CHANNELS) - 1u};
// Holds the mode that owns each timer, 0 being NotUsed. Freeing a timer's last channel does not
// clear the entry; io_timer_reset_allocations does.
uint8_t timer_allocations[MAX_IO_TIMERS];
TimerState timer_state[MAX_IO_TIMERS];

// Written by io_timer_channel_init and read in the interrupt. The context pointer is handed back
// as given, so it must outlive the channel's use.
struct ChannelHandler {
	channel_handler_t callback;
	void *context;
};

ChannelHandler channel_handlers[MAX_TIMER_IO_CHANNELS];

struct ChannelStats {
	uint32_t isr_count;
	uint32_t overflows;
};

ChannelStats channel_stats[MAX_TIMER_IO_CHANNELS];

uint32_t reg(unsigned timer, uint32_t offset)
{
	return io_timers[timer].base + offset;
}

bool advanced(unsigned timer)
{
	return io_timers[timer].base == STM32_TIM1_BASE || io_timers[timer].base == STM32_TIM8_BASE;
}

// A base of 0 marks an empty entry in the board's table, so boards with fewer timers keep the full
// array size.
bool valid_timer(unsigned timer)
{
	return timer < MAX_IO_TIMERS && io_timers[timer].base != 0;
}

// Timer channels count from 1, which leaves 0 to mark an empty table entry.
bool valid_channel(unsigned channel)
{
	return channel < MAX_TIMER_IO_CHANNELS && timer_io_channels[channel].timer_channel != 0;
}

uint32_t counter_max(unsigned timer)
{
	return io_timers[timer].base == STM32_TIM2_BASE ? 0xFFFFFFFFu : 0xFFFFu;
}

// The largest divider whose tick is no slower than `tick_hz`.
uint32_t divider_for(unsigned timer, uint32_t tick_hz)
{
	// Integer division rounds the divider down and so the tick up: 84 MHz / 8 MHz gives 10, a tick
	// of 8.4 MHz.
	const uint32_t d = io_timers[timer].clock_freq / tick_hz;
	// An input clock below the wanted tick divides to 0. That would write 0xFFFFFFFF as the
	// prescaler and make to_ticks divide by zero, so the clock is used undivided.
	return d > 0 ? d : 1;
}

void set_tick(unsigned timer, uint32_t unit_hz)
{
	TimerState &s = timer_state[timer];
	s.divider = divider_for(timer, unit_hz);
	s.unit_hz = unit_hz;
	// The hardware divides by the register value plus one. The register is buffered, so the new
	// tick starts at the next update event; a caller that needs it at once writes UG afterwards.
	putreg32(s.divider - 1, reg(timer, STM32_GTIM_PSC_OFFSET));
}

// A value in the timer's unit as counter ticks, rounded to the nearest.
uint32_t to_ticks(unsigned timer, uint32_t value)
{
	const TimerState &s = timer_state[timer];
	const uint64_t clock = io_timers[timer].clock_freq;
	const uint64_t den = static_cast<uint64_t>(s.divider) * s.unit_hz;
	// Adding half the denominator rounds to nearest. OneShot 1500 on 84 MHz: 1500 * 84000000 / (10
	// * 8000000) = 1575 ticks, which is 187.5 µs at 8.4 MHz. The product exceeds 32 bits, hence
	// the 64-bit clock.
	return static_cast<uint32_t>((value * clock + den / 2) / den);
}

uint32_t from_ticks(unsigned timer, uint32_t ticks)
{
	const TimerState &s = timer_state[timer];
	const uint64_t clock = io_timers[timer].clock_freq;
	const uint64_t num = static_cast<uint64_t>(s.divider) * s.unit_hz;
	// The inverse of to_ticks with the same rounding: 1575 ticks at divider 10 on 84 MHz give 1500
	// again.
	return static_cast<uint32_t>((ticks * num + clock / 2) / clock);
}

bool is_output_mode(io_timer_channel_mode_t mode)
{
	return mode == IOTimerChanMode_PWMOut || mode == IOTimerChanMode_OneShot || mode == IOTimerChanMode_Trigger
	       || mode == IOTimerChanMode_Dshot;
}

bool is_input_mode(io_timer_channel_mode_t mode)
{
	return mode == IOTimerChanMode_PWMIn || mode == IOTimerChanMode_Capture;
}

// Bit n of modes_mask selects mode number n. The channel sets of the selected modes are joined,
// then cut down to the channels that belong to this timer.
uint32_t timer_channels_of_modes(unsigned timer, uint32_t modes_mask)
{
	uint32_t m = 0;

	for (unsigned mode = 0; mode < IOTimerChanModeSize; mode++) {
		if ((modes_mask & (1u << mode)) != 0) {
			m |= channel_allocations[mode];
		}
	}

	return m & static_cast<uint32_t>(io_timer_get_group(timer));
}

// Replaces the channel's whole 8-bit field and leaves its neighbour in the same register alone.
// Channel 4, for example, is the upper byte (shift 8) of CCMR2.
void modify_ccmr(unsigned channel, uint32_t field)
{
	const timer_io_channels_t &c = timer_io_channels[channel];
	const uint32_t addr = reg(c.timer_index, GTIM_CCMR_OFFSET(c.timer_channel));
	const uint32_t shift = GTIM_CCMR_SHIFT(c.timer_channel);
	modifyreg32(addr, GTIM_CCMR_FIELD_MASK << shift, field << shift);
}

// A pin wired to the CHxN output is switched by CCxNE; setting CCxE would drive the other pin of
// the pair.
uint32_t ccer_enable_bits(unsigned channel)
{
	const timer_io_channels_t &c = timer_io_channels[channel];
	return c.complementary ? GTIM_CCER_CCNE(c.timer_channel) : GTIM_CCER_CCE(c.timer_channel);
}

// Serves all capture channels of one timer in a single pass, from one reading of the status
// register. Channels handled in the same pass share one timestamp.
int timer_isr(int timer)
{
	const uint32_t status = getreg32(reg(timer, STM32_GTIM_SR_OFFSET));
	const uint32_t enabled = getreg32(reg(timer, STM32_GTIM_DIER_OFFSET));
	const uint32_t count = getreg32(reg(timer, STM32_GTIM_CNT_OFFSET));
	const hrt_abstime now = hrt_absolute_time();
	uint32_t handled = 0;

	for (unsigned ch = 0; ch < MAX_TIMER_IO_CHANNELS; ch++) {
		const timer_io_channels_t &c = timer_io_channels[ch];

		// A compare match sets CCxIF on output channels too. Skipping channels whose interrupt is
		// off keeps those matches out of the counts and the callbacks.
		if (!valid_channel(ch) || c.timer_index != timer || (enabled & GTIM_DIER_CCIE(c.timer_channel)) == 0) {
			continue;
		}

		const uint32_t flag = GTIM_SR_CCIF(c.timer_channel);
		const uint32_t over = GTIM_SR_CCOF(c.timer_channel);

		// The event is counted and its flag acknowledged even without a callback; a flag left set
		// would raise the interrupt again without end.
		if ((status & flag) != 0) {
			channel_stats[ch].isr_count++;

			if (channel_handlers[ch].callback != nullptr) {
				const uint32_t captured = getreg32(reg(timer, STM32_GTIM_CCR1_OFFSET + c.ccr_offset));
				channel_handlers[ch].callback(channel_handlers[ch].context, static_cast<unsigned>(timer), ch, now,
							      captured);
			}
		}

		if ((status & over) != 0) {
			channel_stats[ch].overflows++;
		}

		handled |= status & (flag | over);
	}

	(void)count;
	// Status flags are cleared by writing 0, and writing 1 leaves them alone. Flags that were not
	// handled, including any that arrived since the status was read, are therefore written as 1
	// and stay pending.
	putreg32(~handled & GTIM_SR_FLAGS, reg(timer, STM32_GTIM_SR_OFFSET));
	return 0;
}

int isr_timer0(int, void *, void *) { return timer_isr(0); }
int isr_timer1(int, void *, void *) { return timer_isr(1); }
int isr_timer2(int, void *, void *) { return timer_isr(2); }
// Indexed by timer number. The stubs supply that number because the handlers are attached with a
// null argument. Raising MAX_IO_TIMERS needs a new stub here, or the added entries are null.
constexpr xcpt_t TIMER_ISRS[MAX_IO_TIMERS] = {isr_timer0, isr_timer1, isr_timer2};

} // namespace

int io_timer_get_group(unsigned timer)
{
	if (!valid_timer(timer)) {
		return 0;
	}

	const io_timers_channel_mapping_element_t &e = io_timers_channel_mapping.element[timer];
	// With channel_count 4 and channel_index 4 this is ((1 << 4) - 1) << 4 = 0xF0, output channels
	// 4 to 7.
	return static_cast<int>(((1u << e.channel_count) - 1u) << e.channel_index);
}

int io_timer_allocate_timer(unsigned timer, io_timer_channel_mode_t mode)
{
	if (!valid_timer(timer)) {
		return -EINVAL;
	}

	InterruptMask mask;

	// Claiming again for the same mode succeeds and is not counted. Check and write share one
	// InterruptMask scope, so no second claim can slip in between.
	if (timer_allocations[timer] != IOTimerChanMode_NotUsed && timer_allocations[timer] != mode) {
		return -EBUSY;
	}

	timer_allocations[timer] = static_cast<uint8_t>(mode);
	return 0;
}

int io_timer_allocate_channel(unsigned channel, io_timer_channel_mode_t mode)
{
	if (!valid_channel(channel) || mode >= IOTimerChanModeSize) {
		return -EINVAL;
	}

	InterruptMask mask;
	const io_timer_channel_allocation_t bit = static_cast<io_timer_channel_allocation_t>(1u << channel);

	// Claiming moves the channel's bit from the NotUsed set to the mode's set, which keeps each
	// channel in at most one set. io_timer_get_channel_mode relies on that.
	if ((channel_allocations[IOTimerChanMode_NotUsed] & bit) != 0) {
		channel_allocations[IOTimerChanMode_NotUsed] &= static_cast<io_timer_channel_allocation_t>(~bit);
		channel_allocations[mode] |= bit;
		return 0;
	}

	return (channel_allocations[mode] & bit) != 0 ? 0 : -EBUSY;
}

// Changes the bookkeeping alone: the registers and the timer's owner stay as they are. To switch
// an output off, call io_timer_set_enable first, while the channel is still in its mode's set. A
// channel that was already unused returns 0, the NotUsed mode.
int io_timer_unallocate_channel(unsigned channel)
{
	const int old = io_timer_get_channel_mode(channel);

	if (old < 0) {
		return -EINVAL;
	}

	InterruptMask mask;
	const io_timer_channel_allocation_t bit = static_cast<io_timer_channel_allocation_t>(1u << channel);
	channel_allocations[old] &= static_cast<io_timer_channel_allocation_t>(~bit);
	channel_allocations[IOTimerChanMode_NotUsed] |= bit;
	return old;
}

int io_timer_get_mode_channels(io_timer_channel_mode_t mode)
{
	return mode < IOTimerChanModeSize ? channel_allocations[mode] : -1;
}

int io_timer_get_channel_mode(unsigned channel)
{
	if (!valid_channel(channel)) {
		return -1;
	}

	for (unsigned mode = 0; mode < IOTimerChanModeSize; mode++) {
		if ((channel_allocations[mode] & (1u << channel)) != 0) {
			return static_cast<int>(mode);
		}
	}

	return -1;
}

int io_timer_init_timer(unsigned timer, io_timer_channel_mode_t mode)
{
	if (!valid_timer(timer)) {
		return -EINVAL;
	}

	// PWM and OneShot share a started timer: the rate moves it between them.
	const uint8_t owner = timer_allocations[timer];
	const bool pulse_family = (owner == IOTimerChanMode_PWMOut || owner == IOTimerChanMode_OneShot)
				  && (mode == IOTimerChanMode_PWMOut || mode == IOTimerChanMode_OneShot);

	// A timer that is already started keeps its registers, so adding a channel does not disturb
	// the ones running on it.
	if (owner != IOTimerChanMode_NotUsed) {
		return (owner == mode || pulse_family) ? 0 : -EBUSY;
	}

	const int rv = io_timer_allocate_timer(timer, mode);

	if (rv != 0) {
		return rv;
	}

	const io_timers_t &t = io_timers[timer];
	{
		InterruptMask mask;
		// The peripheral clock comes first, since register writes to an unclocked timer have no
		// effect.
		modifyreg32(t.clock_register, 0, t.clock_bit);

		constexpr uint32_t cleared[] = {
			STM32_GTIM_CR1_OFFSET, STM32_GTIM_CR2_OFFSET, STM32_GTIM_SMCR_OFFSET, STM32_GTIM_DIER_OFFSET,
			STM32_GTIM_CCER_OFFSET, STM32_GTIM_CCMR1_OFFSET, STM32_GTIM_CCMR2_OFFSET, STM32_GTIM_CCR1_OFFSET,
			STM32_GTIM_CCR2_OFFSET, STM32_GTIM_CCR3_OFFSET, STM32_GTIM_CCR4_OFFSET, STM32_GTIM_DCR_OFFSET,
		};

		for (uint32_t offset : cleared) {
			putreg32(0, reg(timer, offset));
		}

		if (advanced(timer)) {
			// The advanced timers hold all their outputs off until MOE is set, whatever the
			// channel enable bits say.
			putreg32(ATIM_BDTR_MOE, reg(timer, STM32_ATIM_BDTR_OFFSET));
		}

		// The PWM tick is set even for OneShot; io_timer_set_pwm_rate with rate 0 moves the timer
		// to the OneShot tick.
		set_tick(timer, PWM_UNIT_HZ);
		// The counter runs from 0 to ARR inclusive, so a period of 20000 ticks needs 19999.
		putreg32(to_ticks(timer, DEFAULT_ARR + 1) - 1, reg(timer, STM32_GTIM_ARR_OFFSET));
	}

	// The handler is attached before the vector is enabled, so an interrupt cannot arrive without
	// one.
	irq_attach(static_cast<int>(t.vectorno), TIMER_ISRS[timer], nullptr);
	up_enable_irq(static_cast<int>(t.vectorno));
	return 0;
}

int io_timer_channel_init(unsigned channel, io_timer_channel_mode_t mode, channel_handler_t handler, void *context)
{
	if (!valid_channel(channel) || mode > IOTimerChanMode_Dshot || mode == IOTimerChanMode_NotUsed) {
		return -EINVAL;
	}

	const timer_io_channels_t &c = timer_io_channels[channel];
	const unsigned timer = c.timer_index;
	uint32_t ccmr_field = 0;
	uint32_t ccer_bits = 0;
	uint32_t dier_bits = 0;

	if (is_output_mode(mode)) {
		// Outputs are prepared here but stay off: ccer_bits remains 0, and io_timer_set_enable
		// later sets the enable bit and the pin. Inputs get their pin, enable bit and interrupt in
		// this call.
		ccmr_field = GTIM_CCMR_OCM_PWM1 | GTIM_CCMR_OCPE;

	} else {
		stm32_configgpio(c.gpio_in);
		ccmr_field = GTIM_CCMR_CCS_CCIN1;
		// With CCxP clear the capture is on the rising edge, as for PWMIn; with it set, on the
		// falling edge.
		ccer_bits = GTIM_CCER_CCE(c.timer_channel) | (mode == IOTimerChanMode_PWMIn ? 0 : GTIM_CCER_CCP(c.timer_channel));
		dier_bits = GTIM_DIER_CCIE(c.timer_channel);
	}

	const int previous = io_timer_get_channel_mode(channel);
	InterruptMask mask;
	int rv = io_timer_allocate_channel(channel, mode);

	if (rv == 0) {
		rv = io_timer_init_timer(timer, mode);

		// The channel is given back only if this call claimed it. One that already had the mode
		// keeps it when the timer turns out to be busy.
		if (rv != 0 && previous == IOTimerChanMode_NotUsed) {
			io_timer_unallocate_channel(channel);
		}
	}

	if (rv != 0) {
		return rv;
	}

	modify_ccmr(channel, ccmr_field);
	// In PWM mode 1 the output is active while the count is below the compare value, so 0 means no
	// pulse until io_timer_set_ccr is called.
	putreg32(0, reg(timer, STM32_GTIM_CCR1_OFFSET + c.ccr_offset));
	modifyreg32(reg(timer, STM32_GTIM_CCER_OFFSET), GTIM_CCER_CCE(c.timer_channel) | GTIM_CCER_CCP(c.timer_channel)
		    | GTIM_CCER_CCNE(c.timer_channel) | GTIM_CCER_CCNP(c.timer_channel), ccer_bits);
	modifyreg32(reg(timer, STM32_GTIM_DIER_OFFSET), GTIM_DIER_CCIE(c.timer_channel), dier_bits);
	// The interrupt bit is already set by now, but interrupts are still masked, so the handler is
	// in place before the first capture is served.
	channel_handlers[channel] = ChannelHandler{handler, context};
	return 0;
}

// Works in two passes: the first gathers the changes per timer from the tables, the second applies
// them with interrupts masked. Channels of one timer thus switch in a single register write.
int io_timer_set_enable(bool state, io_timer_channel_mode_t mode, io_timer_channel_allocation_t mask)
{
	if (mode >= IOTimerChanModeSize) {
		return -EINVAL;
	}

	struct Action {
		uint32_t ccer_clear, ccer_set, dier_clear, dier_set;
		uint32_t pins[MAX_TIMER_IO_CHANNELS];
		unsigned pin_count;
		bool touched;
	} actions[MAX_IO_TIMERS] {};

	// A mask of 0 stands for every channel of the mode.
	const io_timer_channel_allocation_t selected = mask == 0 ? 0xFFFFu : mask;
	const io_timer_channel_allocation_t channels = channel_allocations[mode] & selected;

	for (unsigned ch = 0; ch < MAX_TIMER_IO_CHANNELS; ch++) {
		if ((channels & (1u << ch)) == 0) {
			continue;
		}

		const timer_io_channels_t &c = timer_io_channels[ch];
		Action &a = actions[c.timer_index];
		const uint32_t enable = ccer_enable_bits(ch);
		(state ? a.ccer_set : a.ccer_clear) |= enable;

		if (is_input_mode(mode)) {
			(state ? a.dier_set : a.dier_clear) |= GTIM_DIER_CCIE(c.timer_channel);
		}

		if (state && is_output_mode(mode)) {
			a.pins[a.pin_count++] = c.gpio_out;
		}

		a.touched = true;
	}

	InterruptMask lock;

	for (unsigned timer = 0; timer < MAX_IO_TIMERS; timer++) {
		const Action &a = actions[timer];

		if (!a.touched) {
			continue;
		}

		modifyreg32(reg(timer, STM32_GTIM_CCER_OFFSET), a.ccer_clear, a.ccer_set);
		modifyreg32(reg(timer, STM32_GTIM_DIER_OFFSET), a.dier_clear, a.dier_set);

		uint32_t any_enabled = 0;

		for (unsigned ch = 0; ch < MAX_TIMER_IO_CHANNELS; ch++) {
			if (valid_channel(ch) && timer_io_channels[ch].timer_index == timer) {
				// Reads back the enable bits of all the timer's channels, whatever their mode, so
				// the counter stops only when none of them is left on.
				any_enabled |= getreg32(reg(timer, STM32_GTIM_CCER_OFFSET)) & ccer_enable_bits(ch);
			}
		}

		if (any_enabled != 0) {
			// The forced update loads the buffered prescaler, period and compare values and
			// restarts the count. It comes before the pins are handed to the timer, so their first
			// pulse uses current values. Channels already running on this timer restart their
			// period too.
			putreg32(GTIM_EGR_UG, reg(timer, STM32_GTIM_EGR_OFFSET));

			for (unsigned p = 0; p < a.pin_count; p++) {
				stm32_configgpio(a.pins[p]);
			}

			if (mode == IOTimerChanMode_Dshot) {
				modifyreg32(reg(timer, STM32_GTIM_CR1_OFFSET), 0, GTIM_CR1_CEN);

			} else {
				modifyreg32(reg(timer, STM32_GTIM_CR1_OFFSET), 0, GTIM_CR1_CEN | GTIM_CR1_ARPE);
			}

		} else {
			putreg32(0, reg(timer, STM32_GTIM_CR1_OFFSET));
		}
	}

	return 0;
}

// A rate above 0 puts the timer in PWM at that many Hz; rate 0 puts it in OneShot. All its PWM and
// OneShot channels move together because they share one prescaler. Compare registers are not
// rescaled, so after a change of unit the values must be set again.
int io_timer_set_pwm_rate(unsigned timer, unsigned rate)
{
	if (!valid_timer(timer)) {
		return -EINVAL;
	}

	if (timer_allocations[timer] != IOTimerChanMode_PWMOut && timer_allocations[timer] != IOTimerChanMode_OneShot) {
		return -EINVAL;
	}

	const uint32_t modes = (1u << IOTimerChanMode_PWMOut) | (1u << IOTimerChanMode_OneShot);
	const uint32_t channels = timer_channels_of_modes(timer, modes);
	const uint32_t pwm_before = channel_allocations[IOTimerChanMode_PWMOut] & channels;
	InterruptMask mask;

	if (rate > 0) {
		// The period must fit the counter at the PWM tick.
		const uint64_t ticks = (static_cast<uint64_t>(io_timers[timer].clock_freq) / divider_for(timer, PWM_UNIT_HZ)
					+ rate / 2) / rate;

		// At a 1 MHz tick, 50 Hz needs 20000 ticks. On a 16-bit timer 16 Hz still fits with 62500,
		// while 15 Hz needs 66667 and is refused. The test precedes the bookkeeping, so a refused
		// rate changes nothing.
		if (ticks < 2 || ticks - 1 > counter_max(timer)) {
			return -ERANGE;
		}

		channel_allocations[IOTimerChanMode_OneShot] &= static_cast<io_timer_channel_allocation_t>(~channels);
		channel_allocations[IOTimerChanMode_PWMOut] |= static_cast<io_timer_channel_allocation_t>(channels);
		timer_allocations[timer] = IOTimerChanMode_PWMOut;

		if (pwm_before != channels || timer_state[timer].unit_hz != PWM_UNIT_HZ) {
			set_tick(timer, PWM_UNIT_HZ);
		}

		putreg32(static_cast<uint32_t>(ticks - 1), reg(timer, STM32_GTIM_ARR_OFFSET));

	} else {
		const uint32_t oneshot_before = channel_allocations[IOTimerChanMode_OneShot] & channels;
		channel_allocations[IOTimerChanMode_PWMOut] &= static_cast<io_timer_channel_allocation_t>(~channels);
		channel_allocations[IOTimerChanMode_OneShot] |= static_cast<io_timer_channel_allocation_t>(channels);
		timer_allocations[timer] = IOTimerChanMode_OneShot;

		if (oneshot_before != channels || timer_state[timer].unit_hz != ONESHOT_UNIT_HZ) {
			// The longest period puts the counter's own wrap as late as possible, 65536 ticks or
			// about 7.8 ms at 8.4 MHz on a 16-bit timer. Triggers that come faster than that set
			// the pulse timing.
			putreg32(counter_max(timer), reg(timer, STM32_GTIM_ARR_OFFSET));
			set_tick(timer, ONESHOT_UNIT_HZ);
			// Loads the new prescaler now instead of at the end of the running period.
			putreg32(GTIM_EGR_UG, reg(timer, STM32_GTIM_EGR_OFFSET));
		}
	}

	return 0;
}

// The value is in the unit of the timer's current tick. The compare register is buffered, so the
// new width starts with the next period, or in OneShot with the next io_timer_trigger.
int io_timer_set_ccr(unsigned channel, uint16_t value)
{
	const int mode = io_timer_get_channel_mode(channel);

	if (mode < 0) {
		return -EINVAL;
	}

	if (mode != IOTimerChanMode_PWMOut && mode != IOTimerChanMode_OneShot && mode != IOTimerChanMode_Trigger
	    && mode != IOTimerChanMode_Dshot) {
		// The channel exists but is unused or an input, where a compare value has no meaning.
		return -EIO;
	}

	const timer_io_channels_t &c = timer_io_channels[channel];
	putreg32(to_ticks(c.timer_index, value), reg(c.timer_index, STM32_GTIM_CCR1_OFFSET + c.ccr_offset));
	return 0;
}

uint16_t io_timer_get_channel_ccr(unsigned channel)
{
	if (!valid_channel(channel)) {
		return 0;
	}

	const timer_io_channels_t &c = timer_io_channels[channel];
	return static_cast<uint16_t>(from_ticks(c.timer_index,
					       getreg32(reg(c.timer_index, STM32_GTIM_CCR1_OFFSET + c.ccr_offset))));
}

// Channels of the mask that are not in OneShot mode are ignored. The update event restarts the
// whole timer, so every output enabled on it starts a pulse, including channels outside the mask.
int io_timer_trigger(unsigned channel_mask)
{
	const uint32_t oneshots = channel_allocations[IOTimerChanMode_OneShot] & channel_mask;
	uint32_t fire = 0;

	for (unsigned ch = 0; ch < MAX_TIMER_IO_CHANNELS; ch++) {
		if ((oneshots & (1u << ch)) != 0) {
			// Channels on the same timer fold into one bit, giving one restart per timer; a second
			// would cut short the pulse just begun.
			fire |= 1u << timer_io_channels[ch].timer_index;
		}
	}

	InterruptMask mask;

	for (unsigned timer = 0; timer < MAX_IO_TIMERS; timer++) {
		if ((fire & (1u << timer)) != 0) {
			putreg32(GTIM_EGR_UG, reg(timer, STM32_GTIM_EGR_OFFSET));
		}
	}

	return 0;
}

uint32_t io_timer_channel_get_gpio_output(unsigned channel)
{
	if (!valid_channel(channel)) {
		return 0;
	}

	// Keeps port and pin and drops the alternate function, giving a code that holds the same pin
	// low as a plain output. The 0 for an invalid channel reads as no pin.
	return (timer_io_channels[channel].gpio_out & GPIO_PIN_ID_MASK) | GPIO_OUTPUT | GPIO_PUSHPULL
	       | GPIO_SPEED_2MHz | GPIO_OUTPUT_CLEAR;
}

uint32_t io_timer_channel_interrupts(unsigned channel)
{
	return channel < MAX_TIMER_IO_CHANNELS ? channel_stats[channel].isr_count : 0;
}

uint32_t io_timer_channel_overflows(unsigned channel)
{
	return channel < MAX_TIMER_IO_CHANNELS ? channel_stats[channel].overflows : 0;
}

// Resets the tables and leaves the hardware alone: counters, enable bits and attached interrupts
// stay as they were.
void io_timer_reset_allocations()
{
	InterruptMask mask;

	for (io_timer_channel_allocation_t &a : channel_allocations) {
		a = 0;
	}

	for (unsigned ch = 0; ch < MAX_TIMER_IO_CHANNELS; ch++) {
		// Empty table entries end up in no set at all, so the NotUsed mask lists just the channels
		// the board has.
		if (valid_channel(ch)) {
			channel_allocations[IOTimerChanMode_NotUsed] |= static_cast<io_timer_channel_allocation_t>(1u << ch);
		}

		channel_handlers[ch] = ChannelHandler{nullptr, nullptr};
		channel_stats[ch] = ChannelStats{0, 0};
	}

	for (unsigned t = 0; t < MAX_IO_TIMERS; t++) {
		timer_allocations[t] = IOTimerChanMode_NotUsed;
		timer_state[t] = TimerState{};
	}
}

// Output timer model: TIM1, TIM2 and TIM8 with analytic periods on the
// emulated clock and a pulse log per board output.

#include <emulation/chip/output_timers.h>
#include <emulation/chip/gpio.h>
#include <emulation/chip/rcc.h>

#include <emulation/clock.h>
#include <emulation/irq.h>
#include <emulation/mask_guard.h>
#include <emulation/registers.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace emu
{
namespace
{

// Models three timers without ticking them: a running timer keeps the start of its current period,
// and the count, pin level and period end are worked out from that and the emulated time. Register
// accesses, clock events and RCC changes first run the periods that have ended; each of these
// latches the buffered registers and logs one pulse per active output. Then the change is applied
// and the next period end is scheduled. Logs are shared globals indexed by board output, and the
// public functions take the interrupt-mask lock. A timer needs init() before use, which both
// attach and reset perform.
enum Offset : uint32_t {
	CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14,
	CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C,
	RCR = 0x30, CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, CCR4 = 0x40, BDTR = 0x44,
	DCR = 0x48, DMAR = 0x4C,
};

constexpr uint32_t TIMER_SIZE = 0x400;
constexpr unsigned CHANNELS = 4;
constexpr uint64_t NS_PER_S = 1000000000;

constexpr uint32_t CR1_CEN = 1u << 0;
constexpr uint32_t CR1_ARPE = 1u << 7;
constexpr uint32_t CR1_UNMODELLED = 0x0070;  // DIR and CMS: only up-counting is modelled
constexpr uint32_t SR_UIF = 1u << 0;
constexpr uint32_t SR_FLAGS = 0x1EFF;
constexpr uint32_t EGR_UG = 1u << 0;
constexpr uint32_t BDTR_MOE = 1u << 15;

constexpr uint32_t sr_ccif(unsigned ch) { return 1u << (ch + 1); }
constexpr uint32_t egr_ccg(unsigned ch) { return 1u << (ch + 1); }
constexpr uint32_t ccer_cce(unsigned ch) { return 1u << (4 * ch); }
constexpr uint32_t ccer_ccp(unsigned ch) { return 1u << (4 * ch + 1); }
constexpr uint32_t ccer_ccne(unsigned ch) { return 1u << (4 * ch + 2); }
constexpr uint32_t ccer_ccnp(unsigned ch) { return 1u << (4 * ch + 3); }

[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fprintf(stderr, "emulation: output timer: ");
	std::vfprintf(stderr, fmt, ap);
	std::fprintf(stderr, "\n");
	va_end(ap);
	std::abort();
}

// Pin codes as the GPIO model reports them: port in bits 4-7, pin in 0-3,
// alternate function in 14-17, mode in 18-20 (3 = alternate function).
constexpr uint32_t pin_id(unsigned port, unsigned pin) { return (port << 4) | pin; }
constexpr uint32_t PIN_ID_MASK = 0xFF;
constexpr uint32_t AF_SHIFT = 14, AF_MASK = 0xFu << AF_SHIFT;
constexpr uint32_t MODE_SHIFT = 18, MODE_MASK = 7u << MODE_SHIFT, MODE_ALT = 3u << MODE_SHIFT;
constexpr unsigned PA = 0, PB = 1, PC = 2;

struct OutputWiring {
	unsigned timer;       // board timer index
	unsigned channel;     // 0 = CH1
	bool complementary;   // the CHxN pin
	uint32_t pin;
	unsigned af;
};

// Indexed by board output. The first row reads: output 0 is TIM1's CH3N on PB1 through AF1. Timer
// indices refer to SPECS, so the two tables must keep the same order.
constexpr OutputWiring WIRING[OUTPUT_CHANNELS] = {
	{0, 2, true, pin_id(PB, 1), 1}, {0, 1, true, pin_id(PB, 0), 1}, {0, 0, false, pin_id(PA, 8), 1},
	{1, 3, false, pin_id(PA, 3), 1}, {1, 2, false, pin_id(PA, 2), 1}, {1, 1, false, pin_id(PA, 1), 1},
	{2, 2, false, pin_id(PC, 8), 3}, {2, 3, false, pin_id(PC, 9), 3},
};

struct TimerSpec {
	uint32_t base;
	uint64_t clock_hz;
	bool advanced;   // TIM1/TIM8: BDTR, RCR, complementary outputs
	bool wide;       // 32-bit counter
	RccBus bus;
	unsigned enable_bit;
	int irq;
};

constexpr TimerSpec SPECS[OUTPUT_TIMERS] = {
	{TIM1_BASE, 168000000, true, false, RccBus::APB2, 0, TIM1_CC_IRQ},
	{TIM2_BASE, 84000000, false, true, RccBus::APB1, 0, TIM2_IRQ},
	{TIM8_BASE, 168000000, true, false, RccBus::APB2, 1, TIM8_CC_IRQ},
};

// Ring buffer of runs: _first is the oldest entry and _size the number in use. Pulses are expected
// in order of start time, since only the newest run is considered for merging.
class PulseLog
{
public:
	void add(uint64_t start_ns, uint64_t high_ns, uint64_t period_ns)
	{
		if (_size > 0) {
			PulseRun &last = _runs[(_first + _size - 1) % PULSE_LOG_DEPTH];

			// A restart at the instant a pulse began replaces that pulse.
			if (last.last_start_ns() == start_ns) {
				// A lone pulse is dropped and added again so that its replacement can still join
				// the run before it. In a longer run only the last pulse is taken off: with start
				// 0, period 2000 and count 3, a restart at 4000 leaves 2, and an identical pulse
				// then merges back to 3.
				if (last.count == 1) {
					_size--;
					add(start_ns, high_ns, period_ns);
					return;
				}

				last.count--;
			}

			if (last.high_ns == high_ns && last.period_ns == period_ns
			    && last.start_ns + last.count * period_ns == start_ns) {
				last.count++;
				return;
			}
		}

		if (_size == PULSE_LOG_DEPTH) {
			_first = (_first + 1) % PULSE_LOG_DEPTH;
			_size--;
		}

		_runs[(_first + _size) % PULSE_LOG_DEPTH] = PulseRun{start_ns, high_ns, period_ns, 1};
		_size++;
	}

	size_t copy(PulseRun *out, size_t max) const
	{
		size_t n = 0;

		for (; n < _size && n < max; n++) {
			out[n] = _runs[(_first + n) % PULSE_LOG_DEPTH];
		}

		return n;
	}

	bool last(PulseRun *out) const
	{
		if (_size == 0) {
			return false;
		}

		*out = _runs[(_first + _size - 1) % PULSE_LOG_DEPTH];
		return true;
	}

	uint64_t since(uint64_t t_ns) const
	{
		uint64_t total = 0;

		for (size_t i = 0; i < _size; i++) {
			const PulseRun &r = _runs[(_first + i) % PULSE_LOG_DEPTH];

			if (r.last_start_ns() < t_ns) {
				continue;
			}

			// Rounds up to the number of pulses that began before t_ns. With start 0, period 1000,
			// count 5 and t_ns 1500, 2 are skipped and 3 counted. The check above ensures that
			// fewer than `count` are skipped.
			const uint64_t skipped = r.start_ns >= t_ns ? 0 : (t_ns - r.start_ns + r.period_ns - 1) / r.period_ns;
			total += r.count - skipped;
		}

		return total;
	}

	void clear() { _first = _size = 0; }

private:
	PulseRun _runs[PULSE_LOG_DEPTH] {};
	size_t _first{0};
	size_t _size{0};
};

PulseLog g_logs[OUTPUT_CHANNELS];

class OutputTimer : public Peripheral
{
public:
	void init(unsigned index)
	{
		_index = index;
		_spec = &SPECS[index];
	}

	uint32_t read(uint32_t offset) override;
	void write(uint32_t offset, uint32_t value) override;
	uint32_t peek(uint32_t offset) const;

	void reset();
	void clock_changed() { MaskGuard guard; catch_up(); restart_if_needed(); }
	bool line_high(unsigned output) const;

private:
	uint64_t now_ns() const { return now_us() * 1000; }
	uint32_t counter_mask() const { return _spec->wide ? 0xFFFFFFFFu : 0xFFFFu; }
	bool clock_on() const { return rcc_clock_enabled(_spec->bus, _spec->enable_bit); }
	// What the registers ask for; _running is what the model is doing. restart_if_needed() brings
	// the two together.
	bool counting() const { return (_cr1 & CR1_CEN) != 0 && clock_on(); }
	// Length of n ticks at the latched prescaler, in ns (rounded down).
	uint64_t ticks_ns(uint64_t n) const
	{
		// The product needs 128 bits: a full 32-bit period with the largest prescaler exceeds 64
		// bits once multiplied by NS_PER_S.
		return static_cast<uint64_t>(static_cast<unsigned __int128>(n) * (_psc + 1) * NS_PER_S / _spec->clock_hz);
	}
	uint64_t period_ns() const { return ticks_ns(static_cast<uint64_t>(_arr) + 1); }
	uint32_t count_now() const;
	unsigned ocm(unsigned ch) const
	{
		const uint32_t reg = ch < 2 ? _ccmr1 : _ccmr2;
		return (reg >> (8 * (ch % 2) + 4)) & 7u;
	}
	bool preload(unsigned ch) const
	{
		const uint32_t reg = ch < 2 ? _ccmr1 : _ccmr2;
		return (reg >> (8 * (ch % 2) + 3)) & 1u;
	}
	bool output_mode(unsigned ch) const
	{
		const uint32_t reg = ch < 2 ? _ccmr1 : _ccmr2;
		return ((reg >> (8 * (ch % 2))) & 3u) == 0;
	}
	// Whether an output drives pulses, and with inverted polarity.
	bool output_active(const OutputWiring &w, bool *inverted) const;

	void update_event(uint64_t at_ns, bool log_pulses);
	void log_period(uint64_t at_ns);
	void catch_up();
	void restart_if_needed();
	void schedule_next();
	void set_flag(uint32_t flag);
	static void on_period_end(void *arg);

	unsigned _index{0};
	const TimerSpec *_spec{nullptr};

	uint32_t _cr1{0}, _cr2{0}, _smcr{0}, _dier{0}, _sr{0}, _ccmr1{0}, _ccmr2{0}, _ccer{0};
	uint32_t _rcr{0}, _bdtr{0}, _dcr{0}, _dmar{0};
	uint32_t _psc{0}, _psc_buffer{0};
	uint32_t _arr{0xFFFF}, _arr_buffer{0xFFFF};
	uint32_t _ccr[CHANNELS] {}, _ccr_buffer[CHANNELS] {};

	bool _running{false};
	uint64_t _period_start_ns{0};  // while running: the last update event
	uint32_t _stopped_count{0};    // while stopped: the frozen counter
	ClockEvent _event;
};

OutputTimer g_timers[OUTPUT_TIMERS];

// Evaluated live, so a pin or CCER change counts from the next period logged, but at once in
// line_high(). Inverted polarity and PWM mode 2 cancel each other out. `inverted` is written only
// when the result is true.
bool OutputTimer::output_active(const OutputWiring &w, bool *inverted) const
{
	const unsigned ch = w.channel;

	if (!counting() || !output_mode(ch) || (ocm(ch) != 6 && ocm(ch) != 7)) {
		return false;
	}

	const bool enabled = w.complementary ? (_ccer & ccer_ccne(ch)) != 0 : (_ccer & ccer_cce(ch)) != 0;

	if (!enabled || (_spec->advanced && (_bdtr & BDTR_MOE) == 0)) {
		return false;
	}

	const uint32_t cfg = gpio_config(w.pin);

	if ((cfg & MODE_MASK) != MODE_ALT || ((cfg & AF_MASK) >> AF_SHIFT) != w.af) {
		return false;
	}

	const bool polarity = w.complementary ? (_ccer & ccer_ccnp(ch)) != 0 : (_ccer & ccer_ccp(ch)) != 0;
	*inverted = polarity != (ocm(ch) == 7);
	return true;
}

uint32_t OutputTimer::count_now() const
{
	if (!_running) {
		return _stopped_count;
	}

	const uint64_t elapsed = now_ns() - _period_start_ns;
	const uint64_t ticks = static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed) * _spec->clock_hz
			       / (static_cast<unsigned __int128>(_psc + 1) * NS_PER_S));
	// The modulo matters because peek() and line_high() do not catch up first, so more than one
	// period may have elapsed.
	return static_cast<uint32_t>(ticks % (static_cast<uint64_t>(_arr) + 1));
}

// Latches the buffered values and starts a period at `at_ns`; with the
// counter running every active output logs this period's pulse.
void OutputTimer::update_event(uint64_t at_ns, bool log_pulses)
{
	// The latch comes before log_period(), which takes the new period and compare values from
	// these fields.
	_psc = _psc_buffer;
	_arr = _arr_buffer;

	for (unsigned ch = 0; ch < CHANNELS; ch++) {
		_ccr[ch] = _ccr_buffer[ch];
	}

	_period_start_ns = at_ns;
	_sr |= SR_UIF;

	if (log_pulses) {
		log_period(at_ns);
	}
}

// Logs the pulse of every active output for the period starting at `at_ns`.
void OutputTimer::log_period(uint64_t at_ns)
{
	const uint64_t period = period_ns();

	for (unsigned out = 0; out < OUTPUT_CHANNELS; out++) {
		const OutputWiring &w = WIRING[out];
		bool inverted = false;

		if (w.timer != _index || !output_active(w, &inverted)) {
			continue;
		}

		// Clamped to a full period, so an inverted output cannot go below zero. On TIM1 with PSC =
		// 167 and ARR = 999 a tick is 1 us: compare 250 gives 250000 ns high, or 750000 ns
		// inverted. A high time of 0 logs nothing.
		const uint64_t compare = _ccr[w.channel] < static_cast<uint64_t>(_arr) + 1 ? _ccr[w.channel]
					 : static_cast<uint64_t>(_arr) + 1;
		const uint64_t high = inverted ? period - ticks_ns(compare) : ticks_ns(compare);

		if (high > 0) {
			g_logs[out].add(at_ns, high, period);
		}
	}
}

// Runs the overflows that fell due up to now.
void OutputTimer::catch_up()
{
	if (!_running) {
		return;
	}

	const uint64_t now = now_ns();

	// Each period starts at the exact end of the one before, not at `now`, so late callbacks do
	// not shift the logged times. The length is read again each round because update_event() may
	// latch a new one. It is at least 5 ns, so the loop ends.
	for (uint64_t end = _period_start_ns + period_ns(); end <= now; end = _period_start_ns + period_ns()) {
		update_event(end, true);
	}
}

// Starts or stops the counter to follow CEN and the clock enable.
void OutputTimer::restart_if_needed()
{
	const bool run = counting();

	if (run && !_running) {
		_running = true;
		// Backdated so that counting resumes from the frozen value. A resumed period logs no
		// pulse. Starting does not latch buffers: a PSC written while stopped needs EGR.UG or an
		// overflow to take effect.
		_period_start_ns = now_ns() - ticks_ns(_stopped_count);

		// Starting from 0 the outputs go high at once.
		if (_stopped_count == 0) {
			log_period(_period_start_ns);
		}

	} else if (!run && _running) {
		// Must be read before _running is cleared, as count_now() would then return the old frozen
		// value.
		_stopped_count = count_now();
		_running = false;
	}

	schedule_next();
}

void OutputTimer::schedule_next()
{
	if (_running) {
		const uint64_t end_ns = _period_start_ns + period_ns();
		// Rounded up to whole microseconds: an end at 1500 ns is scheduled for 2 us. At 1 us
		// catch_up() would find nothing due.
		clock_schedule(&_event, (end_ns + 999) / 1000, on_period_end, this);

	} else {
		clock_cancel(&_event);
	}
}

void OutputTimer::on_period_end(void *arg)
{
	OutputTimer &t = *static_cast<OutputTimer *>(arg);
	MaskGuard guard;
	t.catch_up();
	t.schedule_next();
}

// UIF is masked out because this vector serves the compare/capture flags.
void OutputTimer::set_flag(uint32_t flag)
{
	_sr |= flag;

	if ((_dier & flag & ~SR_UIF) != 0) {
		raise_irq(_spec->irq);
	}
}

bool OutputTimer::line_high(unsigned output) const
{
	const OutputWiring &w = WIRING[output];
	bool inverted = false;

	if (!_running || !output_active(w, &inverted)) {
		return false;
	}

	const bool in_compare = count_now() < _ccr[w.channel];
	return in_compare != inverted;
}

// Changes nothing and does not catch up, so SR may not yet show an overflow that is due. RCR and
// BDTR are unmapped on TIM2 and abort like any unknown offset.
uint32_t OutputTimer::peek(uint32_t offset) const
{
	switch (offset) {
	case CR1: return _cr1;

	case CR2: return _cr2;

	case SMCR: return _smcr;

	case DIER: return _dier;

	case SR: return _sr;

	case CCMR1: return _ccmr1;

	case CCMR2: return _ccmr2;

	case CCER: return _ccer;

	case CNT: return count_now();

	case PSC: return _psc_buffer;

	case ARR: return _arr_buffer;

	case CCR1:
	case CCR2:
	case CCR3:
	case CCR4: return _ccr_buffer[(offset - CCR1) / 4];

	case DCR: return _dcr;

	case DMAR: return _dmar;

	case RCR:
	case BDTR:
		if (_spec->advanced) {
			return offset == RCR ? _rcr : _bdtr;
		}

		break;

	case EGR: return 0;

	default: break;
	}

	fatal("TIM at 0x%08x: read of unmapped register +0x%03x", _spec->base, offset);
}

uint32_t OutputTimer::read(uint32_t offset)
{
	MaskGuard guard;
	catch_up();
	return peek(offset);
}

void OutputTimer::write(uint32_t offset, uint32_t value)
{
	MaskGuard guard;
	// Periods that ended before this write must run with the register values they had.
	catch_up();
	const uint32_t mask = counter_mask();

	switch (offset) {
	case CR1:
		if ((value & CR1_UNMODELLED) != 0) {
			fatal("TIM at 0x%08x: CR1 0x%08x selects a counting mode that is not modelled", _spec->base, value);
		}

		_cr1 = value & 0x3FF;
		restart_if_needed();
		return;

	case CR2: _cr2 = value; return;

	case SMCR:
		if ((value & 7u) != 0) {
			fatal("TIM at 0x%08x: slave mode 0x%08x is not modelled", _spec->base, value);
		}

		_smcr = value;
		return;

	case DIER: {
			const uint32_t enabled = value & ~_dier;
			_dier = value & 0x7FFF;

			// Bits 1 to 4 are the four compare flags; one that is already pending raises the
			// interrupt when it is enabled.
			if ((enabled & _sr & ~SR_UIF & 0x1E) != 0) {
				raise_irq(_spec->irq);
			}

			return;
		}

	case SR:
		_sr &= value | ~SR_FLAGS;
		return;

	case EGR:
		if ((value & EGR_UG) != 0) {
			// While running this starts a new period now and logs its pulse, which is how OneShot
			// fires. While stopped it just latches the buffers and zeroes the counter; the pulse
			// is logged when the counter starts.
			update_event(now_ns(), _running);

			if (!_running) {
				_stopped_count = 0;
			}

			schedule_next();
		}

		for (unsigned ch = 0; ch < CHANNELS; ch++) {
			if ((value & egr_ccg(ch)) != 0) {
				set_flag(sr_ccif(ch));
			}
		}

		return;

	case CCMR1: _ccmr1 = value; return;

	case CCMR2: _ccmr2 = value; return;

	case CCER: _ccer = value; return;

	case CNT:
		if (_running) {
			// Moves the period start so that the count reads as written. The period end moves with
			// it and has to be rescheduled; no pulse is logged.
			_period_start_ns = now_ns() - ticks_ns(value & mask);
			schedule_next();

		} else {
			_stopped_count = value & mask;
		}

		return;

	case PSC: _psc_buffer = value & 0xFFFFu; return;

	case ARR:
		_arr_buffer = value & mask;

		// Without ARPE the current period changes length at once, hence the new schedule. PSC, in
		// contrast, always waits for the next update event.
		if ((_cr1 & CR1_ARPE) == 0) {
			_arr = _arr_buffer;
			schedule_next();
		}

		return;

	case CCR1:
	case CCR2:
	case CCR3:
	case CCR4: {
			const unsigned ch = (offset - CCR1) / 4;
			_ccr_buffer[ch] = value & mask;

			// Without preload the new compare value affects line_high() at once, but the pulse
			// already logged for this period keeps its high time.
			if (!preload(ch)) {
				_ccr[ch] = _ccr_buffer[ch];
			}

			return;
		}

	case DCR: _dcr = value; return;

	case DMAR: _dmar = value; return;

	case RCR:
	case BDTR:
		if (_spec->advanced) {
			(offset == RCR ? _rcr : _bdtr) = value;
			return;
		}

		break;

	default: break;
	}

	fatal("TIM at 0x%08x: write of 0x%08x to unmapped register +0x%03x", _spec->base, value, offset);
}

// Uses _spec for the reload width, so init() must have run. Pulse logs are left alone.
void OutputTimer::reset()
{
	MaskGuard guard;
	clock_cancel(&_event);
	_cr1 = _cr2 = _smcr = _dier = _sr = _ccmr1 = _ccmr2 = _ccer = 0;
	_rcr = _bdtr = _dcr = _dmar = 0;
	_psc = _psc_buffer = 0;
	_arr = _arr_buffer = _spec->wide ? 0xFFFFFFFFu : 0xFFFFu;

	for (unsigned ch = 0; ch < CHANNELS; ch++) {
		_ccr[ch] = _ccr_buffer[ch] = 0;
	}

	_running = false;
	_period_start_ns = 0;
	_stopped_count = 0;
}

// The callback does not say which bit changed, so all timers are checked; an unaffected one merely
// catches up and reschedules.
void on_rcc_change(void *)
{
	for (OutputTimer &t : g_timers) {
		t.clock_changed();
	}
}

} // namespace

void output_timers_attach()
{
	for (unsigned i = 0; i < OUTPUT_TIMERS; i++) {
		g_timers[i].init(i);
		register_peripheral(SPECS[i].base, TIMER_SIZE, &g_timers[i]);
	}

	static bool listening = false;

	// Attaching again adds no second listener, while a failed registration is retried on the next
	// call.
	if (!listening) {
		listening = rcc_add_listener(on_rcc_change, nullptr);
	}
}

void output_timers_reset()
{
	MaskGuard guard;

	// init() comes first, so a reset also works before the timers are attached.
	for (unsigned i = 0; i < OUTPUT_TIMERS; i++) {
		g_timers[i].init(i);
		g_timers[i].reset();
	}

	pulse_log_clear();
}

// An unknown output counts as one without pulses. The log is read as it stands, without running
// periods that are due.
size_t pulse_log(unsigned output, PulseRun *out, size_t max)
{
	MaskGuard guard;
	return output < OUTPUT_CHANNELS ? g_logs[output].copy(out, max) : 0;
}

bool pulse_last(unsigned output, PulseRun *out)
{
	MaskGuard guard;
	return output < OUTPUT_CHANNELS && g_logs[output].last(out);
}

uint64_t pulses_since(unsigned output, uint64_t since_ns)
{
	MaskGuard guard;
	return output < OUTPUT_CHANNELS ? g_logs[output].since(since_ns) : 0;
}

void pulse_log_clear()
{
	MaskGuard guard;

	for (PulseLog &log : g_logs) {
		log.clear();
	}
}

// An unknown timer reads as 0, but an unmapped offset aborts in peek().
uint32_t output_timer_register(unsigned timer, uint32_t offset)
{
	MaskGuard guard;
	return timer < OUTPUT_TIMERS ? g_timers[timer].peek(offset) : 0;
}

bool output_line_high(unsigned output)
{
	MaskGuard guard;
	return output < OUTPUT_CHANNELS && g_timers[WIRING[output].timer].line_high(output);
}

} // namespace emu

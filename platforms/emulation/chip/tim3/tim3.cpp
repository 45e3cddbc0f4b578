// TIM3 model: an analytic counter on the emulated clock, two compare/capture
// channels and the PPM line on TI2. See emulation/chip/tim3.h for what is
// covered.

#include <emulation/chip/tim3.h>

#include <emulation/clock.h>
#include <emulation/irq.h>
#include <emulation/mask_guard.h>
#include <emulation/registers.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace emu
{
namespace
{

// Register offsets of the general-purpose timers.
enum Offset : uint32_t {
	CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14,
	CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C,
	CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, CCR4 = 0x40, DCR = 0x48, DMAR = 0x4C,
};

constexpr unsigned CHANNELS = 2;
constexpr uint64_t TICKS_PER_US = TIM3_CLOCK_HZ / 1000000;

constexpr uint32_t CR1_CEN = 1u << 0;
constexpr uint32_t SR_UIF = 1u << 0;
constexpr uint32_t SR_FLAGS = 0x1E5F;  // UIF, CC1IF..CC4IF, TIF, CC1OF..CC4OF
constexpr uint32_t EGR_UG = 1u << 0;
constexpr uint32_t CCER_MODELLED = 0x00BB;  // CC1E, CC1P, CC1NP, CC2E, CC2P, CC2NP

// Per channel ch (0 = channel 1): flag, overflow, interrupt enable and event
// generation bits; CCMR1 and CCER fields.
constexpr uint32_t sr_ccif(unsigned ch) { return 1u << (ch + 1); }
constexpr uint32_t sr_ccof(unsigned ch) { return 1u << (ch + 9); }
constexpr uint32_t dier_ccie(unsigned ch) { return 1u << (ch + 1); }
constexpr uint32_t egr_ccg(unsigned ch) { return 1u << (ch + 1); }
constexpr unsigned ccmr_shift(unsigned ch) { return 8 * ch; }
constexpr uint32_t ccer_cce(unsigned ch) { return 1u << (4 * ch); }
constexpr uint32_t ccer_ccp(unsigned ch) { return 1u << (4 * ch + 1); }
constexpr uint32_t ccer_ccnp(unsigned ch) { return 1u << (4 * ch + 3); }

[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fprintf(stderr, "emulation: TIM3: ");
	std::vfprintf(stderr, fmt, ap);
	std::fprintf(stderr, "\n");
	va_end(ap);
	std::abort();
}

// Rounds towards minus infinity, where plain division rounds towards zero. Writes to CNT and EGR
// can make the position negative: -5 with modulus 4 gives -2 here, so count_at() returns -5 + 8 =
// 3 instead of a negative remainder.
int64_t floor_div(int64_t a, int64_t m)
{
	int64_t q = a / m;

	if ((a % m) != 0 && a < 0) {
		q--;
	}

	return q;
}

// Nothing ticks here: the count is computed from emulated time on demand, and _phase carries the
// effect of CNT and EGR writes. Clock events exist for compare matches and line edges; a wrap has
// none and is folded into UIF at the next access or callback. Apart from the two callbacks, the
// private methods rely on the caller holding the MaskGuard, and so does time_of_count().
class Tim3 : public Peripheral
{
public:
	Tim3()
	{
		for (unsigned ch = 0; ch < CHANNELS; ch++) {
			_compare[ch].model = this;
			_compare[ch].ch = ch;
		}
	}

	uint32_t read(uint32_t offset) override;
	void write(uint32_t offset, uint32_t value) override;

	void reset();
	bool inject(const PpmEdge *edges, size_t count);
	uint64_t time_of_count(uint32_t count, uint64_t after_us) const;

private:
	enum class Mode { OUTPUT, INPUT_TI1, INPUT_TI2 };

	// The clock hands its callback a single pointer, so the slot carries both model and channel.
	// The clock is given the slot's address, so it must not move while scheduled.
	struct CompareSlot {
		ClockEvent event;
		Tim3 *model{nullptr};
		unsigned ch{0};
	};

	// Counter position without the modulo, in ticks.
	int64_t position(uint64_t t) const
	{
		return static_cast<int64_t>(t * TICKS_PER_US / (_psc + 1)) + _phase;
	}
	// At least 1, so dividing by it is defined even for ARR = 0.
	int64_t modulus() const { return static_cast<int64_t>(_arr) + 1; }
	uint32_t count_at(uint64_t t) const
	{
		const int64_t p = position(t);
		return static_cast<uint32_t>(p - floor_div(p, modulus()) * modulus());
	}

	Mode mode(unsigned ch) const;
	void sync_update_flag();
	void rebase_update_flag() { _wraps_seen = floor_div(position(now_us()), modulus()); }
	void set_flag(uint32_t flag);
	void latch(unsigned ch, bool overflow);
	void reschedule_compares();
	void schedule_edges();
	void write_ccmr1(uint32_t value);
	void store_checked(uint32_t offset, uint32_t value, uint32_t allowed, uint32_t &reg);

	static void on_compare(void *arg);
	static void on_edges(void *arg);

	uint32_t _cr1{0};
	uint32_t _dier{0};
	uint32_t _sr{0};
	uint32_t _ccmr1{0};
	uint32_t _ccer{0};
	uint32_t _psc{0};
	uint32_t _arr{0xFFFF};
	uint32_t _ccr[CHANNELS] {};
	int64_t _phase{0};       // counter ticks added to the emulated clock's
	int64_t _wraps_seen{0};  // counter wraps already folded into UIF
	bool _line_high{true};   // PPM line (TI2), pulled up
	CompareSlot _compare[CHANNELS];
	ClockEvent _edge_event;
	std::deque<PpmEdge> _edges;  // sorted by time
};

Tim3::Mode Tim3::mode(unsigned ch) const
{
	const uint32_t sel = (_ccmr1 >> ccmr_shift(ch)) & 3u;

	if (sel == 0) {
		return Mode::OUTPUT;
	}

	// Selection 1 is the channel's own input, 2 the other channel's.
	const bool own = sel == 1;
	// TI1 is channel 1's own input and TI2 is channel 2's. Channel 1 with selection 2 gives false
	// == false, hence TI2. Selection 3 cannot get here because write_ccmr1() aborts on it.
	return (own == (ch == 1)) ? Mode::INPUT_TI2 : Mode::INPUT_TI1;
}

// Several wraps since the last call set UIF once. The flag bypasses set_flag() because DIER writes
// refuse the update interrupt enable, so there is no interrupt to raise.
void Tim3::sync_update_flag()
{
	const int64_t wraps = floor_div(position(now_us()), modulus());

	if (wraps > _wraps_seen) {
		_sr |= SR_UIF;
	}

	_wraps_seen = wraps;
}

// Interrupts are raised at the moment a flag is set; one set while disabled is picked up by the
// DIER write. SR and DIER use the same bit positions here, so one mask serves both.
void Tim3::set_flag(uint32_t flag)
{
	_sr |= flag;

	if ((_dier & flag) != 0) {
		raise_irq(TIM3_IRQ);
	}
}

// The flag is tested before it is set again: still set means the previous capture was not
// acknowledged and is now overwritten. The captured count is that of the current time, not of the
// edge's own timestamp.
void Tim3::latch(unsigned ch, bool overflow)
{
	if ((_sr & sr_ccif(ch)) != 0 || overflow) {
		_sr |= sr_ccof(ch);
	}

	_ccr[ch] = count_at(now_us());
	set_flag(sr_ccif(ch));
}

// Returns the first microsecond strictly after `after_us` at which the count is reached. With ARR
// = 9 and position 23, count 5 gives target 25, while count 3 is already there and gives 33. Being
// strict lets on_compare() re-arm without matching the same instant again. A count above ARR is
// never reached.
uint64_t Tim3::time_of_count(uint32_t count, uint64_t after_us) const
{
	if (count > _arr) {
		return UINT64_MAX;
	}

	const int64_t m = modulus();
	const int64_t pos = position(after_us);
	int64_t target = floor_div(pos, m) * m + count;

	if (target <= pos) {
		target += m;
	}

	// The first time whose tick count reaches the target.
	const uint64_t ticks = static_cast<uint64_t>(target - _phase);
	// Rounded up, since one microsecond earlier the counter is still short of the target: 7 clock
	// ticks at 2 per microsecond take 4, not 3.
	return (ticks * (_psc + 1) + TICKS_PER_US - 1) / TICKS_PER_US;
}

// Call after a change to CEN, a channel's mode, _phase, PSC, ARR or CCRx: an armed event holds an
// absolute time derived from all of these and would otherwise fire at the old one.
void Tim3::reschedule_compares()
{
	for (unsigned ch = 0; ch < CHANNELS; ch++) {
		ClockEvent *ev = &_compare[ch].event;
		const uint64_t at = ((_cr1 & CR1_CEN) != 0 && mode(ch) == Mode::OUTPUT)
				    ? time_of_count(_ccr[ch], now_us()) : UINT64_MAX;

		if (at != UINT64_MAX) {
			clock_schedule(ev, at, on_compare, &_compare[ch]);

		} else {
			clock_cancel(ev);
		}
	}
}

void Tim3::on_compare(void *arg)
{
	CompareSlot *slot = static_cast<CompareSlot *>(arg);
	Tim3 &m = *slot->model;
	MaskGuard guard;
	m.sync_update_flag();
	m.set_flag(sr_ccif(slot->ch));
	m.reschedule_compares();
}

void Tim3::schedule_edges()
{
	if (_edges.empty()) {
		clock_cancel(&_edge_event);

	} else {
		clock_schedule(&_edge_event, _edges.front().at_us, on_edges, this);
	}
}

void Tim3::on_edges(void *arg)
{
	Tim3 &m = *static_cast<Tim3 *>(arg);
	MaskGuard guard;
	const uint64_t now = now_us();
	m.sync_update_flag();

	while (!m._edges.empty() && m._edges.front().at_us <= now) {
		const PpmEdge edge = m._edges.front();
		m._edges.pop_front();
		// The level is tracked by toggling, so it must flip even when no channel captures, or
		// later edges would get the wrong polarity. From the idle high level the first edge is a
		// falling one.
		m._line_high = !m._line_high;

		for (unsigned ch = 0; ch < CHANNELS; ch++) {
			if (m.mode(ch) != Mode::INPUT_TI2 || (m._ccer & ccer_cce(ch)) == 0) {
				continue;
			}

			// CCxNP:CCxP = 00 rising, 01 falling, 11 both edges; 10 is reserved.
			const bool p = (m._ccer & ccer_ccp(ch)) != 0;
			const bool np = (m._ccer & ccer_ccnp(ch)) != 0;
			// `p != _line_high` holds for rising when the line has just gone high and for falling
			// when it has just gone low. The reserved code captures nothing.
			const bool captures = (p && np) || (!np && (p != m._line_high));

			if (captures) {
				m.latch(ch, edge.overflow);
			}
		}
	}

	m.schedule_edges();
}

// Bit 3 is compare preload for an output but part of the prescaler for an input, so the checks
// depend on the selection. Bits 4 to 7 of a field are stored and read back without affecting the
// model.
void Tim3::write_ccmr1(uint32_t value)
{
	if ((value & 0xFFFF0000u) != 0) {
		fatal("CCMR1 reserved bits written: 0x%08x", value);
	}

	for (unsigned ch = 0; ch < CHANNELS; ch++) {
		const uint32_t field = (value >> ccmr_shift(ch)) & 0xFFu;
		const uint32_t sel = field & 3u;

		if (sel == 3) {
			fatal("CCMR1: channel %u input from TRC is not modelled", ch + 1);
		}

		if (sel == 0 && (field & (1u << 3)) != 0) {
			fatal("CCMR1: channel %u compare preload (OC%uPE) is not modelled", ch + 1, ch + 1);
		}

		if (sel != 0 && (field & (3u << 2)) != 0) {
			fatal("CCMR1: channel %u input prescaler is not modelled", ch + 1);
		}
	}

	_ccmr1 = value;
}

// Stores a register value, fatal when it sets bits the model does not cover.
void Tim3::store_checked(uint32_t offset, uint32_t value, uint32_t allowed, uint32_t &reg)
{
	if ((value & ~allowed) != 0) {
		fatal("write of 0x%08x to register +0x%02x (0x%08x): bits 0x%08x are not modelled",
		      value, offset, TIM3_BASE + offset, value & ~allowed);
	}

	reg = value;
}

uint32_t Tim3::read(uint32_t offset)
{
	MaskGuard guard;
	sync_update_flag();

	switch (offset) {
	case CR1: return _cr1;

	case DIER: return _dier;

	case SR: return _sr;

	case CCMR1: return _ccmr1;

	case CCER: return _ccer;

	case CNT: return count_at(now_us());

	case PSC: return _psc;

	case ARR: return _arr;

	case CCR1:
	case CCR2: {
			const unsigned ch = (offset - CCR1) / 4;

			// Reading a capture acknowledges it.
			if (mode(ch) != Mode::OUTPUT) {
				_sr &= ~sr_ccif(ch);
			}

			return _ccr[ch];
		}

	case EGR:
	case CR2:
	case SMCR:
	case CCMR2:
	case CCR3:
	case CCR4:
	case DCR:
	case DMAR:
		return 0;

	default:
		fatal("read of unmapped register +0x%03x (0x%08x)", offset, TIM3_BASE + offset);
	}
}

void Tim3::write(uint32_t offset, uint32_t value)
{
	MaskGuard guard;
	// Wraps up to now must be counted with the old phase, prescaler and reload value before the
	// write changes them.
	sync_update_flag();
	uint32_t scratch = 0;

	switch (offset) {
	case CR1:
		store_checked(offset, value, CR1_CEN, _cr1);
		reschedule_compares();
		break;

	case DIER: {
			// Computed before _dier is overwritten. With CC1IF pending, DIER going from 0 to 2
			// leaves 2 in `enabled & _sr`, and the interrupt that set_flag() could not raise is
			// raised now.
			const uint32_t enabled = value & ~_dier;
			store_checked(offset, value, dier_ccie(0) | dier_ccie(1), _dier);

			if ((enabled & _sr) != 0) {
				raise_irq(TIM3_IRQ);
			}

			break;
		}

	case SR:
		// Flags clear by writing 0; writing 1 leaves them as they are.
		_sr &= value | ~SR_FLAGS;
		break;

	case EGR:
		store_checked(offset, value, EGR_UG | egr_ccg(0) | egr_ccg(1), scratch);

		if ((value & EGR_UG) != 0) {
			// Returns the count to 0 within the same wrap: with ARR = 0xFFFF, position 65546
			// becomes 65536, still wrap 1. No wrap is detected, so UIF is set directly. This
			// precedes the CCxG bits, so a software capture in the same write sees the restarted
			// counter.
			_phase -= count_at(now_us());
			_sr |= SR_UIF;
			reschedule_compares();
		}

		for (unsigned ch = 0; ch < CHANNELS; ch++) {
			if ((value & egr_ccg(ch)) != 0) {
				if (mode(ch) == Mode::OUTPUT) {
					set_flag(sr_ccif(ch));

				} else {
					latch(ch, false);
				}
			}
		}

		break;

	case CCMR1:
		write_ccmr1(value);
		reschedule_compares();
		break;

	case CCER:
		store_checked(offset, value, CCER_MODELLED, _ccer);
		break;

	case CNT:
		_phase += static_cast<int64_t>(value & 0xFFFFu) - count_at(now_us());
		reschedule_compares();
		break;

	case PSC:
	case ARR:
		(offset == PSC ? _psc : _arr) = value & 0xFFFFu;
		// The new value renumbers the wraps: position 1000 is wrap 1 with ARR = 999 but wrap 10
		// with ARR = 99. Without the rebase that jump would set UIF.
		rebase_update_flag();
		reschedule_compares();
		break;

	case CCR1:
	case CCR2: {
			const unsigned ch = (offset - CCR1) / 4;

			// A capture register is read-only.
			if (mode(ch) == Mode::OUTPUT) {
				_ccr[ch] = value & 0xFFFFu;
				reschedule_compares();
			}

			break;
		}

	case CR2:
	case SMCR:
	case CCMR2:
	case CCR3:
	case CCR4:
	case DCR:
	case DMAR:
		store_checked(offset, value, 0, scratch);
		break;

	default:
		fatal("write of 0x%08x to unmapped register +0x%03x (0x%08x)", value, offset, TIM3_BASE + offset);
	}
}

void Tim3::reset()
{
	MaskGuard guard;

	for (CompareSlot &slot : _compare) {
		clock_cancel(&slot.event);
	}

	clock_cancel(&_edge_event);
	_edges.clear();
	_cr1 = 0;
	_dier = 0;
	_sr = 0;
	_ccmr1 = 0;
	_ccer = 0;
	_psc = 0;
	_arr = 0xFFFF;

	for (uint32_t &ccr : _ccr) {
		ccr = 0;
	}

	_phase = 0;
	_line_high = true;
	// A zero phase makes the counter follow the emulated clock, not start at 0, so the wrap number
	// is taken afresh. It depends on PSC, ARR and _phase and therefore comes after them.
	rebase_update_flag();
}

bool Tim3::inject(const PpmEdge *edges, size_t count)
{
	MaskGuard guard;
	const uint64_t now = now_us();

	if (count > TIM3_MAX_QUEUED_EDGES - _edges.size()) {
		return false;
	}

	// All edges are checked before the first is queued, so a refused call leaves the queue as it
	// was. An edge due exactly now is accepted.
	for (size_t i = 0; i < count; i++) {
		if (edges[i].at_us < now) {
			return false;
		}
	}

	for (size_t i = 0; i < count; i++) {
		// The input need not be sorted. Edges with equal times keep their order of injection.
		const auto pos = std::upper_bound(_edges.begin(), _edges.end(), edges[i].at_us,
		[](uint64_t at, const PpmEdge & e) { return at < e.at_us; });
		_edges.insert(pos, edges[i]);
	}

	schedule_edges();
	return true;
}

Tim3 &model()
{
	static Tim3 instance;
	return instance;
}

} // namespace

void tim3_attach()
{
	register_peripheral(TIM3_BASE, TIM3_SIZE, &model());
}

void tim3_reset()
{
	model().reset();
}

bool tim3_inject_ppm_edges(const PpmEdge *edges, size_t count)
{
	return model().inject(edges, count);
}

uint64_t tim3_time_of_count(uint32_t count, uint64_t after_us)
{
	MaskGuard guard;
	return model().time_of_count(count, after_us);
}

} // namespace emu

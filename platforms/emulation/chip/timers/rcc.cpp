// RCC model: enable registers as storage, listeners and a write log.

#include <emulation/chip/rcc.h>

#include <emulation/clock.h>
#include <emulation/mask_guard.h>
#include <emulation/registers.h>

#include <cstdio>
#include <cstdlib>

namespace emu
{
namespace
{

// Byte offsets from RCC_BASE of the clock enable registers, the ones whose writes are logged and
// reported.
constexpr uint32_t AHB1ENR = 0x30, AHB2ENR = 0x34, AHB3ENR = 0x38, APB1ENR = 0x40, APB2ENR = 0x44;
// 36 words, so 0x8C is the last offset index() accepts.
constexpr uint32_t REGISTERS = 0x90 / 4;  // CR .. DCKCFGR
constexpr size_t LOG_DEPTH = 64;
constexpr size_t MAX_LISTENERS = 4;

bool enable_register(uint32_t offset, RccBus *bus)
{
	switch (offset) {
	case AHB1ENR: *bus = RccBus::AHB1; return true;

	case AHB2ENR: *bus = RccBus::AHB2; return true;

	case AHB3ENR: *bus = RccBus::AHB3; return true;

	case APB1ENR: *bus = RccBus::APB1; return true;

	case APB2ENR: *bus = RccBus::APB2; return true;

	default: return false;
	}
}

uint32_t enable_offset(RccBus bus)
{
	switch (bus) {
	case RccBus::AHB1: return AHB1ENR;

	case RccBus::AHB2: return AHB2ENR;

	case RccBus::AHB3: return AHB3ENR;

	case RccBus::APB1: return APB1ENR;

	case RccBus::APB2: return APB2ENR;
	}

	return APB2ENR;
}

class Rcc : public Peripheral
{
public:
	uint32_t read(uint32_t offset) override
	{
		MaskGuard guard;
		return _regs[index(offset)];
	}

	// The new value is stored before the listeners run, so a listener that asks enabled() gets the
	// state after the write.
	void write(uint32_t offset, uint32_t value) override
	{
		MaskGuard guard;
		const uint32_t i = index(offset);
		const uint32_t old = _regs[i];
		_regs[i] = value;
		RccBus bus;

		if (!enable_register(offset, &bus)) {
			return;
		}

		// _log_next counts the writes since reset and its remainder picks the slot, so the 65th
		// write (count 64) replaces slot 0. A write that changes nothing is logged too, but does
		// not reach the listeners.
		_log[_log_next % LOG_DEPTH] = RccWrite{now_us(), bus, value};
		_log_next++;

		if (old != value) {
			for (size_t l = 0; l < _listener_count; l++) {
				_listeners[l].fn(_listeners[l].arg);
			}
		}
	}

	// Listeners stay registered over a reset and are called even if no enable bit changed.
	void reset()
	{
		MaskGuard guard;

		for (uint32_t &r : _regs) {
			r = 0;
		}

		_regs[AHB1ENR / 4] = 0x00100000;  // CCM data RAM clock on from reset
		_log_next = 0;

		for (size_t l = 0; l < _listener_count; l++) {
			_listeners[l].fn(_listeners[l].arg);
		}
	}

	bool enabled(RccBus bus, unsigned bit)
	{
		MaskGuard guard;
		// The range test comes first because shifting a 32-bit value by 32 or more is undefined.
		return bit < 32 && (_regs[enable_offset(bus) / 4] & (1u << bit)) != 0;
	}

	// Returns false once four are registered. A pair added twice takes two places and is called
	// twice.
	bool add_listener(RccListener fn, void *arg)
	{
		MaskGuard guard;

		if (_listener_count == MAX_LISTENERS) {
			return false;
		}

		_listeners[_listener_count++] = Listener{fn, arg};
		return true;
	}

	size_t log(RccWrite *out, size_t max)
	{
		MaskGuard guard;
		const size_t kept = _log_next < LOG_DEPTH ? _log_next : LOG_DEPTH;
		size_t n = 0;

		// Copies oldest first. After 70 writes, kept is 64 and i runs from 6 to 69, reading slots
		// 6 to 63, then 0 to 5. A smaller max therefore yields the oldest kept writes, not the
		// latest.
		for (size_t i = _log_next - kept; i < _log_next && n < max; i++) {
			out[n++] = _log[i % LOG_DEPTH];
		}

		return n;
	}

private:
	static uint32_t index(uint32_t offset)
	{
		if ((offset & 3u) != 0 || offset / 4 >= REGISTERS) {
			std::fprintf(stderr, "emulation: RCC: access to unmapped register +0x%03x (0x%08x)\n",
				     offset, RCC_BASE + offset);
			std::abort();
		}

		return offset / 4;
	}

	struct Listener {
		RccListener fn;
		void *arg;
	};

	uint32_t _regs[REGISTERS] {};
	RccWrite _log[LOG_DEPTH] {};
	size_t _log_next{0};
	Listener _listeners[MAX_LISTENERS] {};
	size_t _listener_count{0};
};

Rcc &model()
{
	// Built on first use, so a call made while other files' static objects are initialised finds a
	// complete model.
	static Rcc instance;
	return instance;
}

} // namespace

void rcc_attach() { register_peripheral(RCC_BASE, RCC_SIZE, &model()); }
void rcc_reset() { model().reset(); }
bool rcc_clock_enabled(RccBus bus, unsigned bit) { return model().enabled(bus, bit); }
bool rcc_add_listener(RccListener fn, void *arg) { return model().add_listener(fn, arg); }
size_t rcc_write_log(RccWrite *out, size_t max) { return model().log(out, max); }

} // namespace emu

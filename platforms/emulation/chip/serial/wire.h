#pragma once

// One direction of a serial line: the NRZ waveform a transmitter puts on the
// wire, character by character, and the UART at the far end that samples it
// at its own bit timing and polarity. With equal settings every character
// arrives as sent; otherwise the receiver decodes what its sampling finds,
// and drops characters with a framing or parity error.
//
// Times are picoseconds of emulated time. The receiver only decides on
// samples up to the time it is given, so a character is never known before
// its stop bit has been sampled.

#include <emulation/chip/serial.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace emu
{
namespace serial
{

constexpr uint64_t kNever = UINT64_MAX;

struct Decoded {
	uint8_t byte;
	uint64_t at_ps;   // when the stop bit was sampled
};

struct ReceiveErrors {
	uint32_t framing{0};
	uint32_t parity{0};
};

class Wire
{
public:
	// A character starting at `start_ps` (at the earliest when the previous
	// one ends), sent with `tx` (speed, format, tx polarity).
	void transmit(uint8_t byte, uint64_t start_ps, const LineSetting &tx);
	// The transmitter's idle level follows a new polarity from `at_ps` on (or
	// from the end of the character on the wire).
	void set_idle_polarity(uint64_t at_ps, bool inverted);
	// End of the last character sent (0 before the first).
	uint64_t busy_until() const { return _busy_until; }

	// Runs the receiver with setting `rx` over the waveform up to `now_ps`.
	void receive(uint64_t now_ps, const LineSetting &rx, std::vector<Decoded> &out, ReceiveErrors &errors);
	// The earliest time at which receive() can decide on a character sent so
	// far; kNever if none.
	uint64_t next_decision(const LineSetting &rx) const;
	// True while the receiver waits for a start bit.
	bool receiver_idle() const { return _hunting; }
	// No receiver: the waveform up to `now_ps` is forgotten.
	void discard(uint64_t now_ps);
	// The receiver drops a character it is sampling and waits for a start bit
	// from `at_ps` on (its setting changed).
	void restart_receiver(uint64_t at_ps);

private:
	struct Segment {
		uint64_t start;
		uint64_t bit;       // ps per bit
		uint16_t bits;      // 0: a change of idle polarity
		uint16_t pattern;   // logical levels, bit 0 = start bit
		bool inverted;
		uint64_t end() const { return start + bit * bits; }
	};

	// Physical level at `t`.
	bool level(uint64_t t) const;
	// The first falling edge of the receiver's logic level at or after
	// `from` and not after `limit`, given the physical level before `from`.
	bool find_edge(uint64_t from, bool before, uint64_t limit, bool rx_inverted, uint64_t *edge) const;
	static uint32_t samples(const LineSetting &rx) { return 2u + rx.data_bits + (rx.parity != Parity::None ? 1u : 0u); }
	static uint64_t decision_after(uint64_t edge, const LineSetting &rx);
	void hunt_from(uint64_t t);
	void prune(uint64_t keep_from);

	std::deque<Segment> _segments;
	bool _base_inverted{false};   // idle polarity before the first segment kept
	uint64_t _busy_until{0};

	bool _hunting{true};
	uint64_t _from{0};            // hunting: edges at or after this time
	bool _before{true};           // hunting: physical level at _from as last seen
	uint64_t _edge{0};            // sampling: start of the character
};

} // namespace serial
} // namespace emu

// One direction of a serial line. See wire.h.
#include "wire.h"

#include <algorithm>

namespace emu
{
namespace serial
{

// Queues the character as one segment; nothing is decoded until receive() or next_decision() looks
// at the waveform.
void Wire::transmit(uint8_t byte, uint64_t start_ps, const LineSetting &tx)
{
	if (tx.baud == 0) {
		return;
	}

	Segment s{};
	s.start = std::max(start_ps, _busy_until);

	// A polarity change can lie later than _busy_until, which it does not move. Starting no
	// earlier than the last segment keeps the deque sorted by start, as the binary search in
	// level() requires.
	if (!_segments.empty()) {
		s.start = std::max(s.start, _segments.back().start);
	}

	s.bit = tx.bit_ps();
	s.bits = (uint16_t)tx.frame_bits();
	s.inverted = tx.tx_inverted;

	// Start bit 0, data least significant bit first, parity, stop bits 1.
	uint32_t pattern = 0;
	uint32_t ones = 0;
	// Position 0 stays 0 as the start bit. For 0x41 with 8 data bits, no parity and one stop bit,
	// positions 1, 7 and 9 are set, giving 0x282.
	uint32_t pos = 1;

	for (uint32_t i = 0; i < tx.data_bits; i++, pos++) {
		if ((byte >> i) & 1u) {
			pattern |= 1u << pos;
			ones++;
		}
	}

	if (tx.parity != Parity::None) {
		// Even parity sends 1 when the data has an odd number of ones, so 0x07 with its three ones
		// gets a 1; odd parity is the opposite.
		const bool bit = tx.parity == Parity::Even ? (ones & 1u) != 0 : (ones & 1u) == 0;
		pattern |= (bit ? 1u : 0u) << pos;
		pos++;
	}

	for (uint32_t i = 0; i < tx.stop_bits; i++, pos++) {
		pattern |= 1u << pos;
	}

	s.pattern = (uint16_t)pattern;
	_segments.push_back(s);
	_busy_until = s.end();
}

void Wire::set_idle_polarity(uint64_t at_ps, bool inverted)
{
	const bool current = _segments.empty() ? _base_inverted : _segments.back().inverted;

	if (current == inverted) {
		return;
	}

	// With zero bits the segment ends where it starts, so it only sets the idle level for what
	// follows.
	Segment s{};
	s.start = std::max(at_ps, _busy_until);
	s.inverted = inverted;
	_segments.push_back(s);
}

bool Wire::level(uint64_t t) const
{
	// Finds the first segment starting after t; the one before it either covers t or set the idle
	// level that holds at t.
	auto it = std::upper_bound(_segments.begin(), _segments.end(), t,
	[](uint64_t v, const Segment & s) { return v < s.start; });

	if (it == _segments.begin()) {
		return !_base_inverted;   // idle: logical 1
	}

	const Segment &s = *(it - 1);

	if (s.bits != 0 && t < s.end()) {
		const bool bit = ((s.pattern >> ((t - s.start) / s.bit)) & 1u) != 0;
		return bit != s.inverted;
	}

	return !s.inverted;
}

bool Wire::find_edge(uint64_t from, bool before, uint64_t limit, bool rx_inverted, uint64_t *edge) const
{
	// Comparing with the polarity turns a physical level into the receiver's logic level, here and
	// for each boundary below.
	bool prev = before != rx_inverted;

	// The level can only change at a segment's bit boundaries.
	for (const Segment &s : _segments) {
		if (s.end() < from) {
			continue;
		}

		if (s.start > limit) {
			break;
		}

		uint32_t k = 0;

		if (s.bits != 0 && s.start < from) {
			// Rounds up to the first bit boundary not before `from`: start 0, bit 100 and from 250
			// give k = 3, time 300.
			k = (uint32_t)((from - s.start + s.bit - 1) / s.bit);
		}

		// Includes k equal to s.bits, because the line can also change where the character ends
		// and idle begins.
		for (; k <= s.bits; k++) {
			const uint64_t t = s.start + s.bit * k;

			if (t < from) {
				continue;
			}

			if (t > limit) {
				return false;
			}

			const bool now = level(t) != rx_inverted;

			if (prev && !now) {
				*edge = t;
				return true;
			}

			prev = now;
		}
	}

	return false;
}

// The middle of the first stop bit. With 10 samples and a bit time of 100 this is edge + 950.
uint64_t Wire::decision_after(uint64_t edge, const LineSetting &rx)
{
	const uint64_t r = rx.bit_ps();
	return edge + r * (samples(rx) - 1) + r / 2;
}

// The level is stored now, not looked up later: a character queued afterwards to start exactly at
// t still shows as a falling edge against it.
void Wire::hunt_from(uint64_t t)
{
	_hunting = true;
	_from = t;
	_before = level(t);
}

void Wire::receive(uint64_t now_ps, const LineSetting &rx, std::vector<Decoded> &out, ReceiveErrors &errors)
{
	if (rx.baud == 0) {
		discard(now_ps);
		return;
	}

	const uint64_t r = rx.bit_ps();
	const bool inv = rx.rx_inverted;

	for (;;) {
		if (_hunting) {
			uint64_t edge = 0;

			if (!find_edge(_from, _before, now_ps, inv, &edge)) {
				// Moving on lets prune() drop waveform already searched. At an unchanged time the
				// stored level must stay as it is.
				if (now_ps > _from) {
					hunt_from(now_ps);
				}

				break;
			}

			_hunting = false;
			_edge = edge;
		}

		const uint64_t last = decision_after(_edge, rx);

		// The stop bit is not due yet. _edge is kept, and a later call resumes with this
		// character.
		if (last > now_ps) {
			break;
		}

		auto sample = [&](uint32_t index) { return level(_edge + r * index + r / 2) != inv; };

		if (sample(0)) {
			hunt_from(_edge + r / 2);   // a glitch, not a start bit
			continue;
		}

		uint32_t value = 0;
		uint32_t ones = 0;

		for (uint32_t i = 0; i < rx.data_bits; i++) {
			if (sample(1 + i)) {
				value |= 1u << i;
				ones++;
			}
		}

		bool parity_ok = true;

		if (rx.parity != Parity::None) {
			const bool bit = sample(1u + rx.data_bits);
			parity_ok = rx.parity == Parity::Even ? bit == ((ones & 1u) != 0) : bit == ((ones & 1u) == 0);
		}

		// Only the first stop bit is checked; the receiver then looks for the
		// next start bit.
		const bool stop = sample(samples(rx) - 1);
		// Hunting resumes in the middle of the stop bit, in time for a character that follows back
		// to back. If the line is still at logic 0 there, it must return to 1 before another start
		// bit can be found.
		hunt_from(last);

		if (!stop) {
			errors.framing++;

		} else if (!parity_ok) {
			errors.parity++;

		} else {
			out.push_back(Decoded{(uint8_t)value, last});
		}
	}

	// While a character is being sampled, the waveform from its start edge must survive for the
	// later call that decodes it.
	prune(_hunting ? _from : _edge);
}

uint64_t Wire::next_decision(const LineSetting &rx) const
{
	if (rx.baud == 0) {
		return kNever;
	}

	if (!_hunting) {
		return decision_after(_edge, rx);
	}

	uint64_t edge = 0;

	if (find_edge(_from, _before, kNever, rx.rx_inverted, &edge)) {
		return decision_after(edge, rx);
	}

	return kNever;
}

void Wire::discard(uint64_t now_ps)
{
	// _from never moves backwards here, and a character being sampled is abandoned.
	if (now_ps > _from || !_hunting) {
		hunt_from(std::max(now_ps, _from));
	}

	prune(_from);
}

void Wire::restart_receiver(uint64_t at_ps)
{
	hunt_from(at_ps);
	prune(_from);
}

void Wire::prune(uint64_t keep_from)
{
	while (!_segments.empty() && _segments.front().end() < keep_from) {
		// The dropped segment's polarity lives on as the base, so level() still gives the right
		// idle level before the first remaining segment.
		_base_inverted = _segments.front().inverted;
		_segments.pop_front();
	}
}

} // namespace serial
} // namespace emu

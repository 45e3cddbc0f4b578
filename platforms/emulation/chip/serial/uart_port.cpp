// A UART's line: pacing, the far end's setting, single wire and CTS. See uart_port.h.
#include "uart_port.h"

#include <emulation/chip/termios_codes.h>

#include <emulation/os/kernel.h>

#include <algorithm>
#include <climits>
#include <emulation/mask_guard.h>
#include <nuttx/sched.h>
#include <tav_platform_common/serial.h>

namespace emu
{
namespace serial
{
namespace
{
// Bytes a far end may have queued on its transmitter.
constexpr size_t kFarQueueMax = 65536;

// What the receiver of a line samples with.
bool same_receiver(const LineSetting &a, const LineSetting &b)
{
	return a.baud == b.baud && a.data_bits == b.data_bits && a.parity == b.parity && a.rx_inverted == b.rx_inverted;
}
} // namespace

// Takes the port's line as an argument so that the far end's setting can also be worked out for a
// port setting that has already been replaced.
LineSetting UartPort::far_line_of(const LineSetting &port_line) const
{
	return _far_fixed ? _far_line : port_line.far_end();
}

bool UartPort::tx_allowed(const PortSetting &setting, bool cts)
{
	return setting.line.baud != 0 && (!setting.crtscts || cts);
}

// An empty buffer is not enough: the last character leaves the buffer when it starts and occupies
// the wire for a whole frame after that.
bool UartPort::tx_idle_locked() const
{
	return _tx.empty() && _out.busy_until() <= now_ps();
}

// Brings both directions up to the current time, then wakes whoever waits. Characters get the
// times at which they were due, not the time of the call, so a late call gives the same waveform.
// Code that changes a setting must call this first, or time already past would be replayed with
// the new setting.
void UartPort::advance_locked()
{
	const uint64_t now = now_ps();
	const LineSetting &line = _setting.line;
	bool tx_freed = false;

	// The transmitter: characters back to back while it may send.
	while (!_tx.empty() && tx_allowed_locked() && _tx_ready <= now) {
		const uint8_t b = _tx.pop();
		const uint64_t start = _tx_ready;
		_out.transmit(b, start, line);
		// Counted from the character's own start, so one call can send several back to back: at
		// 115200 8N1 they start at 0, 86.8 and 173.6 us.
		_tx_ready = start + line.frame_ps();
		_stats.tx_bytes++;
		tx_freed = true;

		if ((_setting.single_wire & SER_SINGLEWIRE_ENABLED) && _options.echo) {
			// Heard by the port's own receiver when it samples the stop bit.
			const uint64_t bit = line.bit_ps();
			// Index of the stop bit: 9 for 8N1, so the echo is due 9.5 bits after the start.
			const uint64_t stop = 1u + line.data_bits + (line.parity != Parity::None ? 1u : 0u);
			_echo.push_back(Decoded{b, start + bit * stop + bit / 2});
		}
	}

	// The far end's transmitter.
	const LineSetting far = far_line_locked();
	bool far_freed = false;

	// A far end at speed zero cannot send. Its bytes are dropped so that they do not block the
	// queue for good.
	if (far.baud == 0 && !_far_queue.empty()) {
		_far_queue.clear();
		far_freed = true;
	}

	while (!_far_queue.empty() && _far_ready <= now) {
		_in.transmit(_far_queue.front(), _far_ready, far);
		_far_queue.pop_front();
		_far_ready += far.frame_ps();
		far_freed = true;
	}

	// The far end's receiver.
	ReceiveErrors errors;
	_scratch.clear();

	// With no far end nobody samples the line, so the sent waveform is thrown away and no far-end
	// errors are counted.
	if (_binding == Binding::None) {
		_out.discard(now);

	} else {
		_out.receive(now, far, _scratch, errors);
	}

	_stats.far_framing_errors += errors.framing;
	_stats.far_parity_errors += errors.parity;
	_stats.far_rx_bytes += _scratch.size();

	if (!_scratch.empty()) {
		if (_binding == Binding::Host && _endpoint) {
			std::vector<uint8_t> bytes;
			bytes.reserve(_scratch.size());

			for (const Decoded &d : _scratch) {
				bytes.push_back(d.byte);
			}

			const size_t taken = _endpoint->push(bytes.data(), bytes.size());
			_stats.host_dropped += bytes.size() - taken;
			_burst_open = true;

		} else if (_binding == Binding::Peer) {
			// Queued for the peer, not handed over here; a peer's answer comes back through
			// send(), which takes the kernel lock itself.
			_to_peer.insert(_to_peer.end(), _scratch.begin(), _scratch.end());
		}
	}

	// The port's receiver, and what it hears of itself, in time order.
	errors = ReceiveErrors{};
	// The same scratch buffer serves both receivers, so the far end's characters must have been
	// passed on before this point.
	_scratch.clear();
	_in.receive(now, line, _scratch, errors);
	_stats.rx_framing_errors += errors.framing;
	_stats.rx_parity_errors += errors.parity;
	bool rx_added = false;
	size_t i = 0;

	// Merges two lists that are each in time order; at equal times the echo goes first. An echo
	// whose stop bit lies in the future stays queued for a later call.
	for (;;) {
		const bool echo_due = !_echo.empty() && _echo.front().at_ps <= now;

		if (echo_due && (i == _scratch.size() || _echo.front().at_ps <= _scratch[i].at_ps)) {
			rx_append_locked(_echo.front().byte);
			_echo.pop_front();

		} else if (i < _scratch.size()) {
			rx_append_locked(_scratch[i++].byte);

		} else {
			break;
		}

		rx_added = true;
	}

	// A burst ends when the line goes quiet: one datagram for a UDP host end.
	if (_burst_open && _endpoint && _tx.empty() && _out.busy_until() <= now && _out.receiver_idle()) {
		_endpoint->end_burst();
		_burst_open = false;
	}

	if (rx_added) {
		kernel::wake_locked(key(&_rx_key), INT32_MAX);
		_polls.notify_locked(TAV_POLLIN);
	}

	if (tx_freed) {
		wake_writers_locked();
	}

	if (_tx.empty() && _out.busy_until() <= now) {
		kernel::wake_locked(key(&_drain_key), INT32_MAX);
	}

	// The host was told there is no room. Now that the queue has shrunk, it is prompted once to go
	// on.
	if (far_freed && _host_throttled && _endpoint) {
		_host_throttled = false;
		_endpoint->poke();
	}
}

// The earliest time at which advance_locked() has work to do, or kNever. Each source here must
// match a step there, otherwise that step would run late.
uint64_t UartPort::next_event_ps_locked() const
{
	const uint64_t now = now_ps();
	const LineSetting far = far_line_locked();
	uint64_t next = kNever;

	if (!_tx.empty() && tx_allowed_locked()) {
		next = std::min(next, _tx_ready);
	}

	// The end of the last frame is an event of its own: drain waiters and the end of a burst
	// depend on it, even with an empty buffer.
	if (_out.busy_until() > now) {
		next = std::min(next, _out.busy_until());
	}

	if (!_far_queue.empty() && far.baud != 0) {
		next = std::min(next, _far_ready);
	}

	if (_binding != Binding::None) {
		next = std::min(next, _out.next_decision(far));
	}

	next = std::min(next, _in.next_decision(_setting.line));

	if (!_echo.empty()) {
		next = std::min(next, _echo.front().at_ps);
	}

	return next;
}

// Callers limit `n` to the room in the queue. The first advance uses up what was due before these
// bytes came, the second puts the first new one on the wire if the transmitter is free.
void UartPort::far_accept_locked(const uint8_t *data, size_t n)
{
	advance_locked();

	if (_far_queue.empty() && _far_ready < now_ps()) {
		_far_ready = now_ps();   // an idle transmitter starts at once
	}

	_far_queue.insert(_far_queue.end(), data, data + n);
	advance_locked();
	reschedule_locked();
}

// Expects the new setting to be in place and `before` to have been taken earlier. The directions
// cross: the far end's transmitter drives `_in`, and its receiver reads `_out`.
void UartPort::far_changed_locked(const LineSetting &before)
{
	const LineSetting after = far_line_locked();
	const uint64_t now = now_ps();

	if (after.tx_inverted != before.tx_inverted) {
		_in.set_idle_polarity(now, after.tx_inverted);
	}

	if (!same_receiver(after, before)) {
		_out.restart_receiver(now);
	}
}

void UartPort::line_changed_locked(const LineSetting &before, const LineSetting &far_before, bool allowed_before)
{
	const LineSetting &l = _setting.line;
	const uint64_t now = now_ps();

	if (l.tx_inverted != before.tx_inverted) {
		_out.set_idle_polarity(now, l.tx_inverted);
	}

	if (!same_receiver(l, before)) {
		_in.restart_receiver(now);
	}

	// A far end that follows the port has just changed along with it.
	far_changed_locked(far_before);

	if (l.baud == 0 && !_tx.empty()) {
		_stats.tx_dropped += _tx.size();
		_tx.clear();
	}

	// Time spent held back must not be caught up, so sending resumes now; max() keeps a frame
	// still on the wire from being overlapped.
	if (!allowed_before && tx_allowed_locked()) {
		_tx_ready = std::max(_tx_ready, now);
	}

	if (_binding == Binding::Peer) {
		_peer_setting_dirty = true;
	}

	advance_locked();
	reschedule_locked();
	wake_writers_locked();
}

void UartPort::setting_changed_locked(const PortSetting &before)
{
	line_changed_locked(before.line, far_line_of(before.line), tx_allowed(before, _cts));
}

size_t UartPort::tx_space_locked() const
{
	// With the line off send_locked() swallows everything, so the full capacity is reported and
	// writers do not wait.
	return _setting.line.baud == 0 ? _tx.capacity() : _tx.space();
}

// Returns how many bytes of `buf` were used, not how many characters were queued: "a\n" with onlcr
// returns 2 and queues 3. A smaller result than `n` means the buffer is full.
size_t UartPort::send_locked(const char *buf, size_t n)
{
	if (_setting.line.baud == 0) {
		_stats.tx_dropped += n;   // the line is off
		return n;
	}

	const bool was_empty = _tx.empty();
	size_t used = 0;

	while (used < n) {
		const uint8_t c = (uint8_t)buf[used];

		if (c == '\n' && _setting.onlcr) {
			// Both characters go in or neither: if a lone '\r' were queued, the caller's retry of
			// the newline would send a second one.
			if (_tx.space() < 2) {
				break;
			}

			_tx.push('\r');
			_tx.push('\n');

		} else if (!_tx.push(c)) {
			break;
		}

		used++;
	}

	if (used > 0) {
		if (was_empty && _tx_ready < now_ps()) {
			_tx_ready = now_ps();   // an idle transmitter starts at once
		}

		advance_locked();
	}

	return used;
}

int UartPort::drain_locked()
{
	// Checks again after each wake-up, since another writer may have queued more in the meantime.
	// There is no timeout, so a transmitter held by CTS keeps the caller waiting.
	for (;;) {
		advance_locked();
		reschedule_locked();

		if (tx_idle_locked()) {
			return 0;
		}

		const int w = kernel::block_locked(key(&_drain_key), kernel::never(), TSTATE_WAIT_SEM);

		if (w != 0) {
			return -w;
		}
	}
}

int UartPort::line_ioctl_locked(int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCSINVERT:
	case TIOCSSINGLEWIRE: {
			// Characters due until now still go out with the old setting; the three values below
			// are then taken for comparison before it is replaced.
			advance_locked();
			const LineSetting before = _setting.line;
			const LineSetting far_before = far_line_locked();
			const bool allowed_before = tx_allowed_locked();
			uint32_t invert = _invert;
			uint32_t single_wire = _setting.single_wire;

			if (cmd == TIOCSINVERT) {
				invert = (uint32_t)arg & (SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX);

			} else {
				single_wire = (uint32_t)arg & (SER_SINGLEWIRE_ENABLED | SER_SINGLEWIRE_PULLUP |
							       SER_SINGLEWIRE_PULLDOWN | SER_SINGLEWIRE_PUSHPULL);
			}

			set_line_from_termios_locked(_tio, invert, single_wire);
			line_changed_locked(before, far_before, allowed_before);
			return 0;
		}

	case TIOCGINVERT:
	case TIOCGSINGLEWIRE:
		*(int *)arg = (int)(cmd == TIOCGINVERT ? _invert : _setting.single_wire);
		return 0;

	default:
		return -ENOTTY;
	}
}

void UartPort::rebound_locked()
{
	const LineSetting far_before = far_line_locked();
	_burst_open = false;
	_far_queue.clear();
	_far_fixed = false;   // a new far end starts out matching the port
	far_changed_locked(far_before);
}

size_t UartPort::send(const uint8_t *data, size_t n)
{
	HostLock k(kernel::lock());
	// The inner min() keeps the unsigned subtraction from wrapping. With 65530 bytes queued and n
	// = 10, 6 are taken and the caller learns so from the result.
	const size_t taken = std::min(n, kFarQueueMax - std::min(kFarQueueMax, _far_queue.size()));
	far_accept_locked(data, taken);
	return taken;
}

size_t UartPort::queued()
{
	HostLock k(kernel::lock());
	return _far_queue.size();
}

void UartPort::set_line(const LineSetting &line)
{
	HostLock k(kernel::lock());
	advance_locked();
	const LineSetting before = far_line_locked();
	_far_fixed = true;
	_far_line = line;
	far_changed_locked(before);
	advance_locked();
	reschedule_locked();
}

void UartPort::follow_port()
{
	HostLock k(kernel::lock());
	advance_locked();
	const LineSetting before = far_line_locked();
	_far_fixed = false;
	far_changed_locked(before);
	advance_locked();
	reschedule_locked();
}

void UartPort::set_cts(bool active)
{
	HostLock k(kernel::lock());
	advance_locked();
	const bool allowed_before = tx_allowed_locked();
	_cts = active;

	if (!allowed_before && tx_allowed_locked()) {
		// If CTS was inactive until 5 ms, an old ready time of 0 would put the waiting characters
		// on the wire in the past.
		_tx_ready = std::max(_tx_ready, now_ps());
	}

	advance_locked();
	reschedule_locked();
}

size_t UartPort::host_input_space()
{
	HostLock k(kernel::lock());
	const size_t space = kFarQueueMax - std::min(kFarQueueMax, _far_queue.size());

	if (space == 0) {
		// Remembered so that advance_locked() can prompt the host when room appears.
		_host_throttled = true;
	}

	return space;
}

void UartPort::host_input(const uint8_t *data, size_t n)
{
	MaskGuard mask;   // as a UART's receive interrupt would
	HostLock k(kernel::lock());
	_stats.host_in += n;
	const size_t taken = std::min(n, kFarQueueMax - std::min(kFarQueueMax, _far_queue.size()));
	// Unlike send(), this returns nothing, so bytes beyond the queue's room are lost and counted.
	_stats.host_dropped += n - taken;
	far_accept_locked(data, taken);
}

} // namespace serial
} // namespace emu

// One serial port or the USB serial device. See port.h.
#include "port.h"

#include <emulation/chip/termios_codes.h>

#include <emulation/os/kernel.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <emulation/mask_guard.h>
#include <fcntl.h>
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
// While the USB device is unplugged the host's bytes are read and dropped.
constexpr size_t kUnpluggedDrain = 4096;

// Inverse of set_line_from_termios_locked, except for polarity, which a termios does not carry.
// Data bits are clamped to 5..8 before they index `sizes`: 7 picks entry 2, CS7, and 9 would pick
// CS8.
struct termios termios_for(const LineSetting &l)
{
	struct termios t {};
	static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
	t.c_cflag = CREAD | CLOCAL | sizes[std::min<unsigned>(std::max<unsigned>(l.data_bits, 5u), 8u) - 5u];

	if (l.parity != Parity::None) {
		t.c_cflag |= PARENB | (l.parity == Parity::Odd ? PARODD : 0);
	}

	if (l.stop_bits == 2) {
		t.c_cflag |= CSTOPB;
	}

	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	set_rate(t, l.baud);
	return t;
}

// What the receiver of a line samples with.
bool same_receiver(const LineSetting &a, const LineSetting &b)
{
	return a.baud == b.baud && a.data_bits == b.data_bits && a.parity == b.parity && a.rx_inverted == b.rx_inverted;
}
} // namespace

Port::Port(const std::string &name, bool usb, const LineSetting &line, const PortOptions &options)
	: _name(name), _usb(usb), _options(options), _initial(line), _rx(options.rx_size), _tx(options.tx_size)
{
	// The port starts with normal polarity and single-wire off, whatever `line` says of inversion.
	// `_initial` keeps the line for usb_connect.
	set_line_from_termios_locked(termios_for(line), 0, 0);
}

Port::~Port()
{
	shutdown();
}

uint64_t Port::now_ps()
{
	// Picoseconds keep the rounding of bit times small: a bit at 921600 baud lasts about 1085069
	// ps. 64 bits hold about 213 days of them.
	return kernel::now_ns() * 1000u;
}

LineSetting Port::far_line_locked() const
{
	// Unless set_line fixed it, the far end's setting is derived from the port's, so changing the
	// port changes this too. Code that alters either one must read it beforehand to be able to
	// compare.
	return _far_fixed ? _far_line : _setting.line.far_end();
}

bool Port::tx_allowed_locked() const
{
	// CTS counts only with CRTSCTS set; speed 0 stops the transmitter in any case.
	return _setting.line.baud != 0 && (!_setting.crtscts || _cts);
}

bool Port::tx_idle_locked() const
{
	// An empty queue is not enough, as the last character may still be on the wire.
	return _tx.empty() && _out.busy_until() <= now_ps();
}

bool Port::connected_locked(const file *filep) const
{
	// `f_priv` holds the session number stored by open(). A descriptor from before the latest
	// usb_connect stays disconnected even when the device is plugged in again.
	return !_usb || (_connected && _vbus && (uintptr_t)filep->f_priv == _session);
}

// Replaces the setting without advancing the line. Callers on a running UART advance first, so
// that characters already due go out under the old setting. Polarity and single-wire flags come as
// arguments because a termios has no place for them.
void Port::set_line_from_termios_locked(const struct termios &t, uint32_t invert, uint32_t single_wire)
{
	LineSetting l;
	l.baud = rate_of(t);

	switch (t.c_cflag & CSIZE) {
	case CS5: l.data_bits = 5; break;

	case CS6: l.data_bits = 6; break;

	case CS7: l.data_bits = 7; break;

	default: l.data_bits = 8; break;
	}

	l.parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? Parity::Odd : Parity::Even) : Parity::None;
	l.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
	l.rx_inverted = (invert & SER_INVERT_ENABLED_RX) != 0;
	l.tx_inverted = (invert & SER_INVERT_ENABLED_TX) != 0;
	_tio = t;
	_invert = invert;
	_setting.line = l;
	_setting.crtscts = (t.c_cflag & CRTSCTS) != 0;
	_setting.single_wire = single_wire;
	// ONLCR has no effect unless OPOST is set as well.
	_setting.onlcr = (t.c_oflag & OPOST) && (t.c_oflag & ONLCR);
}

void Port::rx_append_locked(uint8_t byte)
{
	uint8_t c = byte;

	// IGNCR is tested before ICRNL and so wins over it. With ICRNL and INLCR both set, CR and LF
	// are swapped, since each byte is mapped once.
	if (c == '\r' && (_tio.c_iflag & IGNCR)) {
		return;
	}

	if (c == '\r' && (_tio.c_iflag & ICRNL)) {
		c = '\n';

	} else if (c == '\n' && (_tio.c_iflag & INLCR)) {
		c = '\r';
	}

	// When the buffer is full the arriving byte is lost and the older ones stay.
	if (_rx.push(c)) {
		_stats.rx_bytes++;

	} else {
		_stats.rx_overruns++;
	}
}

// Brings the simulated line up to the present, kernel lock held: the port sends, the far end
// sends, then both receivers decode what is due. Threads are woken last, once the queues are
// settled. Most state changes call this first, so the past is played out under the old state, and
// reschedule_locked afterwards.
void Port::advance_locked()
{
	if (_usb) {
		// USB has no bit timing; send, host_input and usb_write_locked move its bytes directly.
		return;
	}

	const uint64_t now = now_ps();
	const LineSetting &line = _setting.line;
	bool tx_freed = false;

	// The transmitter: characters back to back while it may send.
	while (!_tx.empty() && tx_allowed_locked() && _tx_ready <= now) {
		const uint8_t b = _tx.pop();
		// Each character starts where the previous one ended, not at `now`, so a late call gives
		// the same waveform. At 9600 8N1 a frame is about 1.04 ms; a call 2.5 ms after the first
		// start sends the characters for 0, 1.04 and 2.08 ms.
		const uint64_t start = _tx_ready;
		_out.transmit(b, start, line);
		_tx_ready = start + line.frame_ps();
		_stats.tx_bytes++;
		tx_freed = true;

		if ((_setting.single_wire & SER_SINGLEWIRE_ENABLED) && _options.echo) {
			// Heard by the port's own receiver when it samples the stop bit.
			const uint64_t bit = line.bit_ps();
			// Counts the bits before the stop bit. For 8N1 that is 1 + 8 = 9, so the echo is due
			// 9.5 bit times after the start; with parity, 10.5.
			const uint64_t stop = 1u + line.data_bits + (line.parity != Parity::None ? 1u : 0u);
			_echo.push_back(Decoded{b, start + bit * stop + bit / 2});
		}
	}

	// The far end's transmitter.
	const LineSetting far = far_line_locked();
	bool far_freed = false;

	// A far end at speed 0 cannot send, so its queue is dropped, and a throttled host endpoint is
	// told about the room below.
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
	// Both receivers share this buffer. The far end's bytes must be copied out before it is
	// cleared again for the port's own receiver.
	_scratch.clear();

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

			// The endpoint may take fewer bytes than offered; the rest count as dropped, since the
			// line does not wait for the host.
			const size_t taken = _endpoint->push(bytes.data(), bytes.size());
			_stats.host_dropped += bytes.size() - taken;
			_burst_open = true;

		} else if (_binding == Binding::Peer) {
			// Kept for run_event, which calls the peer without the kernel lock.
			_to_peer.insert(_to_peer.end(), _scratch.begin(), _scratch.end());
		}
	}

	// The port's receiver, and what it hears of itself, in time order.
	errors = ReceiveErrors{};
	_scratch.clear();
	_in.receive(now, line, _scratch, errors);
	_stats.rx_framing_errors += errors.framing;
	_stats.rx_parity_errors += errors.parity;
	bool rx_added = false;
	size_t i = 0;

	for (;;) {
		const bool echo_due = !_echo.empty() && _echo.front().at_ps <= now;

		// Merges two lists ordered by time, the echo first on a tie. The size test guards
		// `_scratch[i]` once the received bytes are used up. Echoes not yet due stay queued.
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
		kernel::wake_locked(key(&_tx_key), INT32_MAX);
		_polls.notify_locked(TAV_POLLOUT);
	}

	// Same condition as tx_idle_locked, which drain_locked tests again after waking.
	if (_tx.empty() && _out.busy_until() <= now) {
		kernel::wake_locked(key(&_drain_key), INT32_MAX);
	}

	// host_input_space set the flag when it reported no room. Clearing it here gives one poke per
	// throttling.
	if (far_freed && _host_throttled && _endpoint) {
		_host_throttled = false;
		_endpoint->poke();
	}
}

// Sets the port's single clock event to the earliest moment at which something can happen, or
// cancels it. Call it after a change to queues, speed or binding, or the line stalls until the
// next call from outside.
void Port::reschedule_locked()
{
	if (_shut) {
		return;
	}

	const uint64_t now = now_ps();
	uint64_t next = kNever;

	if (!_usb) {
		const LineSetting far = far_line_locked();

		if (!_tx.empty() && tx_allowed_locked()) {
			next = std::min(next, _tx_ready);
		}

		// An event at the end of the last character wakes the threads in drain_locked.
		if (_out.busy_until() > now) {
			next = std::min(next, _out.busy_until());
		}

		if (!_far_queue.empty() && far.baud != 0) {
			next = std::min(next, _far_ready);
		}

		// With nothing bound, advance_locked discards the output, so no event is needed to decode
		// it.
		if (_binding != Binding::None) {
			next = std::min(next, _out.next_decision(far));
		}

		next = std::min(next, _in.next_decision(_setting.line));

		if (!_echo.empty()) {
			next = std::min(next, _echo.front().at_ps);
		}
	}

	// Peers are called only from run_event, so work for them asks for an event right away.
	if (!_to_peer.empty() || _peer_setting_dirty) {
		next = std::min(next, now);
	}

	if (next == kNever) {
		kernel::cancel_event_locked(&_event);
		return;
	}

	// Rounds up to whole microseconds: 1500000 ps becomes 2 us. Rounding down would fire before
	// the due time, find nothing to do and ask for the same moment again.
	const uint64_t at_us = (next + 999999u) / 1000000u;

	if (!_event.scheduled || _event.at_us != at_us) {
		kernel::schedule_event_locked(&_event, at_us, on_event, this);
	}
}

void Port::on_event(void *arg)
{
	static_cast<Port *>(arg)->run_event();
}

// Takes `_peer_lock` before the kernel lock, the order rebind and shutdown also use. The peer is
// called with only `_peer_lock` held: it can call send() or set_line(), which take the kernel
// lock, and rebind cannot replace it during the call.
void Port::run_event()
{
	HostLock p(_peer_lock);
	std::vector<Decoded> got;
	bool changed = false;
	PortSetting setting;
	{
		HostLock k(kernel::lock());
		advance_locked();
		got.swap(_to_peer);
		changed = _peer_setting_dirty;
		_peer_setting_dirty = false;
		setting = _setting;
		reschedule_locked();
	}

	if (!_peer) {
		return;
	}

	// The setting goes first, so the peer knows it before it handles the bytes.
	if (changed) {
		_peer->port_setting_changed(setting);
	}

	if (!got.empty()) {
		std::vector<uint8_t> bytes(got.size());
		std::vector<uint64_t> at(got.size());

		for (size_t i = 0; i < got.size(); i++) {
			bytes[i] = got[i].byte;
			// Peers get nanoseconds.
			at[i] = got[i].at_ps / 1000u;
		}

		_peer->received(bytes.data(), at.data(), bytes.size());
	}
}

void Port::far_accept_locked(const uint8_t *data, size_t n)
{
	// Played forward first, so `_far_queue` and `_far_ready` are current when the test below asks
	// whether the transmitter is idle. The second advance starts the first new byte without
	// waiting for an event.
	advance_locked();

	if (_far_queue.empty() && _far_ready < now_ps()) {
		_far_ready = now_ps();   // an idle transmitter starts at once
	}

	_far_queue.insert(_far_queue.end(), data, data + n);
	advance_locked();
	reschedule_locked();
}

// The directions cross: the far transmitter drives `_in`, while the far receiver listens on
// `_out`. `before` must be read ahead of the change.
void Port::far_changed_locked(const LineSetting &before)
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

// Second half of a setting change. The caller advances, saves the three old values, stores the new
// setting and then calls this. The far end is compared too, because it may follow the port.
void Port::line_changed_locked(const LineSetting &before, const LineSetting &far_before, bool allowed_before)
{
	const LineSetting &l = _setting.line;
	const uint64_t now = now_ps();

	if (l.tx_inverted != before.tx_inverted) {
		_out.set_idle_polarity(now, l.tx_inverted);
	}

	if (!same_receiver(l, before)) {
		_in.restart_receiver(now);
	}

	far_changed_locked(far_before);

	if (l.baud == 0 && !_tx.empty()) {
		_stats.tx_dropped += _tx.size();
		_tx.clear();
	}

	// While sending was held back `_tx_ready` fell behind. Without this, the queued bytes would go
	// out as if sent during the pause.
	if (!allowed_before && tx_allowed_locked()) {
		_tx_ready = std::max(_tx_ready, now);
	}

	if (_binding == Binding::Peer) {
		_peer_setting_dirty = true;
	}

	advance_locked();
	reschedule_locked();
	kernel::wake_locked(key(&_tx_key), INT32_MAX);
	_polls.notify_locked(TAV_POLLOUT);
}

size_t Port::tx_space_locked() const
{
	if (!_usb) {
		// With the line off queue_tx_locked swallows everything, so the whole capacity is reported
		// and poll sees a writable port.
		return _setting.line.baud == 0 ? _tx.capacity() : _tx.space();
	}

	if (_binding == Binding::Host && _endpoint) {
		const size_t pending = _endpoint->pending();
		// Tested before subtracting, since the difference is unsigned. For USB, `tx_size` limits
		// what the endpoint has yet to pass on.
		return pending >= _options.tx_size ? 0 : _options.tx_size - pending;
	}

	return _options.tx_size;
}

// Returns how many bytes of `buf` were consumed, not how many were queued: "a\n" with ONLCR counts
// 2 but queues 3.
size_t Port::queue_tx_locked(const char *buf, size_t n)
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
			// CR and LF go in together or not at all. A short write then resumes at the '\n'
			// without sending a second CR.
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
		// If the previous character is still on the wire, `_tx_ready` lies ahead and the new one
		// follows it.
		if (was_empty && _tx_ready < now_ps()) {
			_tx_ready = now_ps();   // an idle transmitter starts at once
		}

		advance_locked();
	}

	return used;
}

size_t Port::usb_write_locked(const char *buf, size_t n)
{
	std::vector<uint8_t> out;
	// Only a host endpoint can hold the writer back. With a peer or no binding the whole buffer is
	// consumed, and without a binding its bytes go nowhere.
	size_t limit = _binding == Binding::Host ? tx_space_locked() : SIZE_MAX;
	size_t used = 0;

	while (used < n) {
		const uint8_t c = (uint8_t)buf[used];
		const size_t need = (c == '\n' && _setting.onlcr) ? 2 : 1;

		if (out.size() + need > limit) {
			break;
		}

		if (need == 2) {
			out.push_back('\r');
		}

		out.push_back(c);
		used++;
	}

	_stats.tx_bytes += out.size();

	if (_binding == Binding::Host && _endpoint && !out.empty()) {
		const size_t taken = _endpoint->push(out.data(), out.size());
		_stats.host_dropped += out.size() - taken;
		_endpoint->end_burst();

	} else if (_binding == Binding::Peer) {
		// All bytes of one write share a time stamp. The caller's reschedule_locked then arranges
		// their delivery.
		const uint64_t now = now_ps();

		for (uint8_t b : out) {
			_to_peer.push_back(Decoded{b, now});
		}

		_stats.far_rx_bytes += out.size();
	}

	return used;
}

int Port::open(file *filep)
{
	HostLock k(kernel::lock());

	if (_usb) {
		// A number stored in the pointer field, not an address; connected_locked compares it with
		// the current session.
		filep->f_priv = (void *)_session;
	}

	return 0;
}

ssize_t Port::read(file *filep, char *buf, size_t n)
{
	HostLock k(kernel::lock());

	for (;;) {
		advance_locked();
		reschedule_locked();

		// Tested before the buffer, so bytes left over from an ended USB session are not returned.
		if (!connected_locked(filep)) {
			return -ENOTCONN;
		}

		// Returns whatever is there, up to `n`, without waiting to fill the buffer.
		if (!_rx.empty() || n == 0) {
			size_t got = 0;

			while (got < n && !_rx.empty()) {
				buf[got++] = (char)_rx.pop();
			}

			// USB host bytes land directly in `_rx`, so reading is what makes room. For a UART
			// advance_locked does this as the far queue empties.
			if (_usb && _host_throttled && _endpoint) {
				_host_throttled = false;
				_endpoint->poke();
			}

			return (ssize_t)got;
		}

		if (filep->f_oflags & O_NONBLOCK) {
			return -EAGAIN;
		}

		const int w = kernel::block_locked(key(&_rx_key), kernel::never(), TSTATE_WAIT_SEM);

		if (w != 0) {
			return -w;
		}
	}
}

ssize_t Port::write(file *filep, const char *buf, size_t n)
{
	HostLock k(kernel::lock());
	advance_locked();
	size_t used = 0;

	for (;;) {
		if (!connected_locked(filep)) {
			reschedule_locked();
			// Once some bytes are accepted their count is returned in place of the error; the
			// caller meets the error on its next write.
			return used ? (ssize_t)used : -ENOTCONN;
		}

		used += _usb ? usb_write_locked(buf + used, n - used) : queue_tx_locked(buf + used, n - used);
		reschedule_locked();

		if (used == n) {
			return (ssize_t)used;
		}

		if (filep->f_oflags & O_NONBLOCK) {
			return used ? (ssize_t)used : -EAGAIN;
		}

		const int w = kernel::block_locked(key(&_tx_key), kernel::never(), TSTATE_WAIT_SEM);

		if (w != 0) {
			return used ? (ssize_t)used : -w;
		}

		// Time passed during the wait, so the queue is played forward before the next attempt.
		advance_locked();
	}
}

int Port::drain_locked()
{
	if (_usb) {
		return 0;   // handed to the USB stack at once
	}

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

// Polarity and single-wire mode are carried over unchanged. On USB a bound peer is told of the new
// setting, but there is no line to restart.
int Port::apply_locked(const struct termios &t)
{
	advance_locked();
	const LineSetting before = _setting.line;
	const LineSetting far_before = far_line_locked();
	const bool allowed_before = tx_allowed_locked();
	set_line_from_termios_locked(t, _invert, _setting.single_wire);

	if (_usb) {
		_peer_setting_dirty = _binding == Binding::Peer;
		reschedule_locked();
		return 0;
	}

	line_changed_locked(before, far_before, allowed_before);
	return 0;
}

int Port::ioctl(file *filep, int cmd, unsigned long arg)
{
	HostLock k(kernel::lock());
	return ioctl_locked(filep, cmd, arg);
}

int Port::ioctl_locked(file *filep, int cmd, unsigned long arg)
{
	(void)filep;

	switch (cmd) {
	case IOC_TCGETS:
		*(struct termios *)arg = _tio;
		return 0;

	case IOC_TCSETS:
	case IOC_TCSETSW:
	case IOC_TCSETSF: {
			// Copied before drain_locked may block, so later changes to the caller's struct do not
			// matter. If the wait fails, the old setting stays.
			const struct termios t = *(const struct termios *)arg;

			if (cmd != IOC_TCSETS) {
				const int r = drain_locked();

				if (r < 0) {
					return r;
				}
			}

			// Cleared after the wait, so input that arrived meanwhile is discarded too.
			if (cmd == IOC_TCSETSF) {
				_rx.clear();
			}

			return apply_locked(t);
		}

	case IOC_TCFLSH: {
			const int queue = (int)arg;

			if (queue != TCIFLUSH && queue != TCOFLUSH && queue != TCIOFLUSH) {
				return -EINVAL;
			}

			// Characters due by now leave the queue first. Those already handed to `_out` are not
			// recalled by the flush.
			advance_locked();

			if (queue != TCOFLUSH) {
				_rx.clear();
			}

			if (queue != TCIFLUSH) {
				_tx.clear();
				kernel::wake_locked(key(&_tx_key), INT32_MAX);
				_polls.notify_locked(TAV_POLLOUT);
			}

			reschedule_locked();
			return 0;
		}

	case IOC_TCDRAIN:
		return drain_locked();

	case FIONREAD:
		advance_locked();
		reschedule_locked();
		*(int *)arg = (int)_rx.size();
		return 0;

	case FIONSPACE:
		advance_locked();
		reschedule_locked();
		*(int *)arg = (int)tx_space_locked();
		return 0;

	case TIOCSINVERT:
	case TIOCSSINGLEWIRE: {
			if (_usb) {
				return -ENOTTY;
			}

			advance_locked();
			const LineSetting before = _setting.line;
			const LineSetting far_before = far_line_locked();
			const bool allowed_before = tx_allowed_locked();
			uint32_t invert = _invert;
			uint32_t single_wire = _setting.single_wire;

			if (cmd == TIOCSINVERT) {
				// The argument replaces both directions: passing only the RX flag sets the
				// transmitter back to normal. Other bits are masked off.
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
		if (_usb) {
			return -ENOTTY;
		}

		*(int *)arg = (int)(cmd == TIOCGINVERT ? _invert : _setting.single_wire);
		return 0;

	default:
		return -ENOTTY;
	}
}

int Port::poll(file *filep, tav_pollfd_struct_t *fds, bool setup)
{
	HostLock k(kernel::lock());

	if (!setup) {
		_polls.remove(fds);
		return 0;
	}

	advance_locked();
	reschedule_locked();
	_polls.add(fds);
	tav_pollevent_t now = 0;

	if (!connected_locked(filep)) {
		now = TAV_POLLHUP | TAV_POLLERR;

	} else {
		now |= _rx.empty() ? 0 : TAV_POLLIN;
		now |= tx_space_locked() > 0 ? TAV_POLLOUT : 0;
	}

	// Reports the present state at once; later notifications come only from changes.
	vfs::notify_one_locked(fds, now);
	return 0;
}

// Changes the far end in stages: state under both locks, peer callbacks under `_peer_lock` alone,
// endpoint threads with neither.
void Port::rebind(Binding binding, std::unique_ptr<Endpoint> endpoint, std::unique_ptr<SerialPeer> peer)
{
	// Declared outside the locked scopes, so the old objects are destroyed after the locks are
	// released and the old endpoint is stopped.
	std::unique_ptr<Endpoint> old_endpoint;
	std::unique_ptr<SerialPeer> old_peer;
	Endpoint *started = endpoint.get();
	{
		HostLock p(_peer_lock);
		{
			HostLock k(kernel::lock());
			// Output due until now still goes to the old far end.
			advance_locked();
			const LineSetting far_before = far_line_locked();
			old_endpoint = std::move(_endpoint);
			old_peer = std::move(_peer);
			_binding = binding;
			_endpoint = std::move(endpoint);
			_peer = std::move(peer);
			_to_peer.clear();
			_peer_setting_dirty = false;
			_burst_open = false;
			_host_throttled = false;
			_far_queue.clear();
			_far_fixed = false;   // a new far end starts out matching the port
			far_changed_locked(far_before);
			reschedule_locked();
		}

		if (old_peer) {
			old_peer->detached();
		}

		// Outside the kernel lock, because a peer may call set_line() from attached().
		if (_peer) {
			_peer->attached(*this);
		}
	}

	// The host threads are stopped and started with no lock held: a host
	// thread may be waiting for the interrupt mask.
	if (old_endpoint) {
		old_endpoint->stop();
	}

	if (started) {
		started->start(this);
	}
}

void Port::bind_none()
{
	rebind(Binding::None, nullptr, nullptr);
}

void Port::bind_host(std::unique_ptr<Endpoint> endpoint)
{
	rebind(Binding::Host, std::move(endpoint), nullptr);
}

void Port::bind_peer(std::unique_ptr<SerialPeer> peer)
{
	rebind(Binding::Peer, nullptr, std::move(peer));
}

std::string Port::endpoint_where()
{
	HostLock k(kernel::lock());
	return _endpoint ? _endpoint->where() : std::string();
}

void Port::remove_link()
{
	HostLock k(kernel::lock());

	if (_endpoint) {
		_endpoint->remove_link();
	}
}

void Port::shutdown()
{
	// No clock event from here on: the interrupt thread may already be
	// stopped, and the event must not outlive the port.
	{
		HostLock p(_peer_lock);
		HostLock k(kernel::lock());
		// Makes later reschedule_locked calls do nothing, including the one in bind_none. Running
		// twice does no harm, as the destructor may come after an explicit shutdown.
		_shut = true;
		kernel::cancel_event_locked(&_event);
	}
	bind_none();
}

void Port::wake_all_locked()
{
	kernel::wake_locked(key(&_rx_key), INT32_MAX);
	kernel::wake_locked(key(&_tx_key), INT32_MAX);
	kernel::wake_locked(key(&_drain_key), INT32_MAX);
}

void Port::usb_connect(bool vbus)
{
	HostLock k(kernel::lock());
	// The new number cuts off descriptors opened in an earlier session. Line setting and counters
	// start afresh, as on a newly attached device.
	_session++;
	_connected = true;
	_vbus = vbus;
	_rx.clear();
	_tx.clear();
	_to_peer.clear();
	_stats = SerialStats{};
	set_line_from_termios_locked(termios_for(_initial), 0, 0);
}

void Port::usb_disconnect()
{
	HostLock k(kernel::lock());
	_connected = false;
	// Blocked readers and writers test the connection again and return -ENOTCONN.
	wake_all_locked();
	_polls.notify_locked(TAV_POLLHUP | TAV_POLLERR);
}

void Port::set_vbus(bool present)
{
	HostLock k(kernel::lock());

	if (_vbus == present) {
		return;
	}

	// The session number stays, so descriptors of this session work again when VBUS returns.
	_vbus = present;
	wake_all_locked();
	_polls.notify_locked(present ? TAV_POLLOUT : (TAV_POLLHUP | TAV_POLLERR));
}

SerialStats Port::stats()
{
	HostLock k(kernel::lock());
	advance_locked();
	reschedule_locked();
	return _stats;
}

PortSetting Port::setting()
{
	HostLock k(kernel::lock());
	return _setting;
}

void Port::set_far_line(const LineSetting *line)
{
	if (line) {
		set_line(*line);

	} else {
		follow_port();
	}
}

// Returns how many bytes were taken; the caller keeps the rest. On USB the loop stops at a full
// buffer, so nothing counts as an overrun.
size_t Port::send(const uint8_t *data, size_t n)
{
	HostLock k(kernel::lock());

	if (_usb) {
		size_t taken = 0;

		while (_connected && _vbus && taken < n && _rx.space() > 0) {
			rx_append_locked(data[taken++]);
		}

		if (taken > 0) {
			kernel::wake_locked(key(&_rx_key), INT32_MAX);
			_polls.notify_locked(TAV_POLLIN);
		}

		return taken;
	}

	// The inner min keeps the unsigned subtraction from wrapping. With 65000 bytes queued, 536
	// more fit.
	const size_t taken = std::min(n, kFarQueueMax - std::min(kFarQueueMax, _far_queue.size()));
	far_accept_locked(data, taken);
	return taken;
}

size_t Port::queued()
{
	HostLock k(kernel::lock());
	return _far_queue.size();
}

void Port::set_line(const LineSetting &line)
{
	HostLock k(kernel::lock());
	// Played out under the old far setting first; the second advance below uses the new one.
	advance_locked();
	const LineSetting before = far_line_locked();
	_far_fixed = true;
	_far_line = line;
	far_changed_locked(before);
	advance_locked();
	reschedule_locked();
}

void Port::follow_port()
{
	HostLock k(kernel::lock());
	advance_locked();
	const LineSetting before = far_line_locked();
	_far_fixed = false;
	far_changed_locked(before);
	advance_locked();
	reschedule_locked();
}

void Port::set_cts(bool active)
{
	HostLock k(kernel::lock());
	advance_locked();
	const bool allowed_before = tx_allowed_locked();
	_cts = active;

	// As in line_changed_locked, bytes held back by CTS start now and not in the past.
	if (!allowed_before && tx_allowed_locked()) {
		_tx_ready = std::max(_tx_ready, now_ps());
	}

	advance_locked();
	reschedule_locked();
}

size_t Port::host_input_space()
{
	HostLock k(kernel::lock());
	size_t space;

	if (_usb) {
		space = (_connected && _vbus) ? _rx.space() : kUnpluggedDrain;

	} else {
		space = kFarQueueMax - std::min(kFarQueueMax, _far_queue.size());
	}

	// Remembers that the host side was told to wait, so that the next freed space pokes the
	// endpoint.
	if (space == 0) {
		_host_throttled = true;
	}

	return space;
}

void Port::host_input(const uint8_t *data, size_t n)
{
	MaskGuard mask;   // as a UART's receive interrupt would
	HostLock k(kernel::lock());
	_stats.host_in += n;

	if (_usb) {
		if (!_connected || !_vbus) {
			_stats.host_dropped += n;
			return;
		}

		// Bytes beyond the free space are counted as overruns by rx_append_locked; asking
		// host_input_space beforehand avoids that.
		for (size_t i = 0; i < n; i++) {
			rx_append_locked(data[i]);
		}

		kernel::wake_locked(key(&_rx_key), INT32_MAX);
		_polls.notify_locked(TAV_POLLIN);
		return;
	}

	const size_t taken = std::min(n, kFarQueueMax - std::min(kFarQueueMax, _far_queue.size()));
	_stats.host_dropped += n - taken;
	far_accept_locked(data, taken);
}

void Port::host_datagram(const uint8_t *data, size_t n)
{
	size_t room = host_input_space();

	// A datagram is taken whole or not at all: with 200 bytes of room, all 300 of a 300-byte one
	// are dropped.
	if (n > room) {
		HostLock k(kernel::lock());
		_stats.host_in += n;
		_stats.host_dropped += n;
		return;
	}

	host_input(data, n);
}

void Port::host_output_drained()
{
	// UART writers wait for the simulated line and not for the host, so only USB writers need
	// waking.
	if (!_usb) {
		return;
	}

	HostLock k(kernel::lock());
	kernel::wake_locked(key(&_tx_key), INT32_MAX);
	_polls.notify_locked(TAV_POLLOUT);
}

} // namespace serial
} // namespace emu

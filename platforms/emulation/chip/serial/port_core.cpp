// The core of a serial port. See port_core.h.
#include "port_core.h"

#include <emulation/chip/termios_codes.h>

#include <emulation/os/kernel.h>

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <nuttx/sched.h>
#include <tav_platform_common/serial.h>

namespace emu
{
namespace serial
{

// Moves bytes between firmware calls, two ring buffers and a host end or simulated peer, with the
// line timing left to the derived class. Calls that depend on the present moment run
// advance_locked first, act on buffers or settings, then run reschedule_locked, which keeps one
// clock event armed for the next due work. The event gathers decoded bytes under the kernel lock
// and hands them to the peer after letting that lock go. Where both locks are needed, _peer_lock
// is taken before the kernel lock. Functions named _locked expect the kernel lock to be held.
struct termios termios_for(const LineSetting &l)
{
	struct termios t {};
	static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
	// Clamped to 5..8 before indexing: 9 data bits give index 3 (CS8), 0 gives index 0 (CS5).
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

Port::Port(const std::string &name, const LineSetting &line, const PortOptions &options)
	: _name(name), _options(options), _initial(line), _rx(options.rx_size), _tx(options.tx_size)
{
	set_line_from_termios_locked(termios_for(line), 0, 0);
}

Port::~Port()
{
	// The derived part is already gone here, so the virtual calls inside rebind reach Port's own
	// empty bodies. After a derived destructor's shutdown, this one finds no endpoint or peer left
	// to stop.
	shutdown();
}

uint64_t Port::now_ps()
{
	return kernel::now_ns() * 1000u;
}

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
	// Kept whole because rx_append_locked reads its input flags and TCGETS returns it. _setting is
	// derived from it, so the two must change together.
	_tio = t;
	_invert = invert;
	_setting.line = l;
	_setting.crtscts = (t.c_cflag & CRTSCTS) != 0;
	_setting.single_wire = single_wire;
	_setting.onlcr = (t.c_oflag & OPOST) && (t.c_oflag & ONLCR);
}

void Port::rx_append_locked(uint8_t byte)
{
	uint8_t c = byte;

	// IGNCR wins over ICRNL. The else below keeps a CR that became NL from being turned back by
	// INLCR: with both flags set, CR NL is stored as NL CR.
	if (c == '\r' && (_tio.c_iflag & IGNCR)) {
		return;
	}

	if (c == '\r' && (_tio.c_iflag & ICRNL)) {
		c = '\n';

	} else if (c == '\n' && (_tio.c_iflag & INLCR)) {
		c = '\r';
	}

	if (_rx.push(c)) {
		_stats.rx_bytes++;

	} else {
		_stats.rx_overruns++;
	}
}

void Port::wake_writers_locked()
{
	kernel::wake_locked(key(&_tx_key), INT32_MAX);
	_polls.notify_locked(TAV_POLLOUT);
}

void Port::reschedule_locked()
{
	if (_shut) {
		return;
	}

	uint64_t next = next_event_ps_locked();

	// The peer is not called under the kernel lock, so pending bytes or a changed setting pull the
	// event forward to now.
	if (!_to_peer.empty() || _peer_setting_dirty) {
		next = std::min(next, now_ps());
	}

	if (next == kNever) {
		kernel::cancel_event_locked(&_event);
		return;
	}

	// Rounded up to whole microseconds: 1,500,000 ps becomes 2 us. Rounding down would run the
	// event before its work is due.
	const uint64_t at_us = (next + 999999u) / 1000000u;

	if (!_event.scheduled || _event.at_us != at_us) {
		kernel::schedule_event_locked(&_event, at_us, on_event, this);
	}
}

void Port::on_event(void *arg)
{
	static_cast<Port *>(arg)->run_event();
}

void Port::run_event()
{
	// Held across the callbacks too, so rebind cannot replace the peer in the middle of a
	// delivery.
	HostLock p(_peer_lock);
	std::vector<Decoded> got;
	bool changed = false;
	PortSetting setting;
	{
		HostLock k(kernel::lock());
		advance_locked();
		// Taken out, with the dirty flag cleared, before reschedule_locked; otherwise that would
		// see them pending and arm the event for now again.
		got.swap(_to_peer);
		changed = _peer_setting_dirty;
		_peer_setting_dirty = false;
		setting = _setting;
		reschedule_locked();
	}

	if (!_peer) {
		return;
	}

	// Called without the kernel lock, since a peer may ask for port_setting(), which takes it. The
	// setting goes first, then the bytes.
	if (changed) {
		_peer->port_setting_changed(setting);
	}

	if (!got.empty()) {
		std::vector<uint8_t> bytes(got.size());
		std::vector<uint64_t> at(got.size());

		for (size_t i = 0; i < got.size(); i++) {
			bytes[i] = got[i].byte;
			at[i] = got[i].at_ps / 1000u;
		}

		_peer->received(bytes.data(), at.data(), bytes.size());
	}
}

int Port::open(file *filep)
{
	HostLock k(kernel::lock());
	opened_locked(filep);
	return 0;
}

ssize_t Port::read(file *filep, char *buf, size_t n)
{
	HostLock k(kernel::lock());

	for (;;) {
		advance_locked();
		reschedule_locked();

		if (!connected_locked(filep)) {
			return -ENOTCONN;
		}

		if (!_rx.empty() || n == 0) {
			size_t got = 0;

			while (got < n && !_rx.empty()) {
				buf[got++] = (char)_rx.pop();
			}

			rx_taken_locked();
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
			// Bytes already accepted are reported before an error: if 512 of 600 were taken, the
			// result is 512 and a later call meets the error.
			return used ? (ssize_t)used : -ENOTCONN;
		}

		used += send_locked(buf + used, n - used);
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

		advance_locked();
	}
}

int Port::apply_locked(const struct termios &t)
{
	advance_locked();
	const PortSetting before = _setting;
	// Inversion and single wire have no termios flag, so they are carried over; the copy in
	// `before` lets the variant see what changed.
	set_line_from_termios_locked(t, _invert, _setting.single_wire);
	setting_changed_locked(before);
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
			const struct termios t = *(const struct termios *)arg;

			// TCSETSW and TCSETSF drain under the old settings; a failed drain returns before the
			// flush and the new settings.
			if (cmd != IOC_TCSETS) {
				const int r = drain_locked();

				if (r < 0) {
					return r;
				}
			}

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

			advance_locked();

			// Written as "not the other queue" so that TCIOFLUSH passes both tests.
			if (queue != TCOFLUSH) {
				_rx.clear();
			}

			if (queue != TCIFLUSH) {
				_tx.clear();
				wake_writers_locked();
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

	default:
		return line_ioctl_locked(cmd, arg);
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

	// Reports what already holds, as a byte that arrived before the poll could otherwise go
	// unreported. Adding and checking under one lock leaves no gap between them.
	vfs::notify_one_locked(fds, now);
	return 0;
}

void Port::rebind(Binding binding, std::unique_ptr<Endpoint> endpoint, std::unique_ptr<SerialPeer> peer)
{
	std::unique_ptr<Endpoint> old_endpoint;
	std::unique_ptr<SerialPeer> old_peer;
	Endpoint *started = endpoint.get();
	{
		HostLock p(_peer_lock);
		{
			HostLock k(kernel::lock());
			advance_locked();
			old_endpoint = std::move(_endpoint);
			old_peer = std::move(_peer);
			_binding = binding;
			_endpoint = std::move(endpoint);
			_peer = std::move(peer);
			// Bytes decoded for the old peer must not reach the new one.
			_to_peer.clear();
			_peer_setting_dirty = false;
			_host_throttled = false;
			rebound_locked();
			reschedule_locked();
		}

		if (old_peer) {
			old_peer->detached();
		}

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
		_shut = true;
		kernel::cancel_event_locked(&_event);
	}
	// With _shut set, the reschedule inside rebind leaves the event cancelled.
	bind_none();
}

void Port::wake_all_locked()
{
	kernel::wake_locked(key(&_rx_key), INT32_MAX);
	kernel::wake_locked(key(&_tx_key), INT32_MAX);
	kernel::wake_locked(key(&_drain_key), INT32_MAX);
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

void Port::host_datagram(const uint8_t *data, size_t n)
{
	// A datagram goes in whole or not at all. With room for 3, a 5-byte one adds 5 to both host_in
	// and host_dropped.
	size_t room = host_input_space();

	if (n > room) {
		HostLock k(kernel::lock());
		_stats.host_in += n;
		_stats.host_dropped += n;
		return;
	}

	host_input(data, n);
}

} // namespace serial
} // namespace emu

// The USB serial device: VBUS and the connection's session. See usb_cdc_port.h.
#include "usb_cdc_port.h"

#include <emulation/os/kernel.h>

#include <climits>
#include <emulation/mask_guard.h>

namespace emu
{
namespace serial
{
namespace
{
// While the device is unplugged the host's bytes are read and dropped.
constexpr size_t kUnpluggedDrain = 4096;
} // namespace

// A descriptor counts as connected only if it was opened in the current session. One opened in
// session 1 stays dead once usb_connect() has moved _session to 2, even though the device is
// plugged again.
bool UsbCdcPort::connected_locked(const file *filep) const
{
	return plugged_locked() && (uintptr_t)filep->f_priv == _session;
}

void UsbCdcPort::opened_locked(file *filep)
{
	filep->f_priv = (void *)_session;
}

size_t UsbCdcPort::tx_space_locked() const
{
	// What the host end has not yet taken counts against the transmit buffer: 100 bytes pending of
	// 256 leave 156. Comparing first keeps the unsigned subtraction from wrapping when pending
	// exceeds the size.
	if (_binding == Binding::Host && _endpoint) {
		const size_t pending = _endpoint->pending();
		return pending >= _options.tx_size ? 0 : _options.tx_size - pending;
	}

	return _options.tx_size;
}

size_t UsbCdcPort::send_locked(const char *buf, size_t n)
{
	std::vector<uint8_t> out;
	// Only a host binding limits a write; for the others the whole buffer is consumed at once.
	size_t limit = _binding == Binding::Host ? tx_space_locked() : SIZE_MAX;
	size_t used = 0;

	while (used < n) {
		const uint8_t c = (uint8_t)buf[used];
		const size_t need = (c == '\n' && _setting.onlcr) ? 2 : 1;

		// A newline that becomes CR LF goes out whole or not at all. With one byte of room left it
		// stays with the caller, uncounted in the return value.
		if (out.size() + need > limit) {
			break;
		}

		if (need == 2) {
			out.push_back('\r');
		}

		out.push_back(c);
		used++;
	}

	// Counts bytes after newline expansion, while the return value counts the caller's bytes:
	// "a\n" with onlcr adds 3 here and returns 2.
	_stats.tx_bytes += out.size();

	if (_binding == Binding::Host && _endpoint && !out.empty()) {
		const size_t taken = _endpoint->push(out.data(), out.size());
		_stats.host_dropped += out.size() - taken;
		_endpoint->end_burst();

	} else if (_binding == Binding::Peer) {
		const uint64_t now = now_ps();

		for (uint8_t b : out) {
			_to_peer.push_back(Decoded{b, now});
		}

		_stats.far_rx_bytes += out.size();
	}

	return used;
}

void UsbCdcPort::rx_taken_locked()
{
	// Set by host_input_space() when it had to report no room. Clearing it before the poke gives
	// one poke per stall, however many reads follow.
	if (_host_throttled && _endpoint) {
		_host_throttled = false;
		_endpoint->poke();
	}
}

void UsbCdcPort::setting_changed_locked(const PortSetting &before)
{
	(void)before;
	_peer_setting_dirty = _binding == Binding::Peer;
	reschedule_locked();
}

void UsbCdcPort::usb_connect(bool vbus)
{
	HostLock k(kernel::lock());
	// A new number cuts off descriptors from earlier connections, and the clearing below keeps
	// their leftover bytes and statistics out of this one.
	_session++;
	_connected = true;
	_vbus = vbus;
	_rx.clear();
	_tx.clear();
	_to_peer.clear();
	_stats = SerialStats{};
	set_line_from_termios_locked(termios_for(_initial), 0, 0);
}

void UsbCdcPort::usb_disconnect()
{
	HostLock k(kernel::lock());
	// The flag must change before the wake-ups, so that waiters that check again find the port
	// disconnected.
	_connected = false;
	wake_all_locked();
	_polls.notify_locked(TAV_POLLHUP | TAV_POLLERR);
}

void UsbCdcPort::set_vbus(bool present)
{
	HostLock k(kernel::lock());

	if (_vbus == present) {
		return;
	}

	_vbus = present;
	wake_all_locked();
	_polls.notify_locked(present ? TAV_POLLOUT : (TAV_POLLHUP | TAV_POLLERR));
}

size_t UsbCdcPort::send(const uint8_t *data, size_t n)
{
	HostLock k(kernel::lock());
	size_t taken = 0;

	// Stops at the first byte without room and reports how many were taken; while unplugged that
	// is 0.
	while (plugged_locked() && taken < n && _rx.space() > 0) {
		rx_append_locked(data[taken++]);
	}

	if (taken > 0) {
		kernel::wake_locked(key(&_rx_key), INT32_MAX);
		_polls.notify_locked(TAV_POLLIN);
	}

	return taken;
}

size_t UsbCdcPort::host_input_space()
{
	HostLock k(kernel::lock());
	const size_t space = plugged_locked() ? _rx.space() : kUnpluggedDrain;

	if (space == 0) {
		_host_throttled = true;
	}

	return space;
}

void UsbCdcPort::host_input(const uint8_t *data, size_t n)
{
	MaskGuard mask;   // as the USB interrupt would
	HostLock k(kernel::lock());
	_stats.host_in += n;

	// Dropped input still counts in host_in, so both counters rise by n.
	if (!plugged_locked()) {
		_stats.host_dropped += n;
		return;
	}

	for (size_t i = 0; i < n; i++) {
		rx_append_locked(data[i]);
	}

	kernel::wake_locked(key(&_rx_key), INT32_MAX);
	_polls.notify_locked(TAV_POLLIN);
}

void UsbCdcPort::host_output_drained()
{
	HostLock k(kernel::lock());
	wake_writers_locked();
}

} // namespace serial
} // namespace emu
